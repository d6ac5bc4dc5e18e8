// SPDX-License-Identifier: MIT
// Thin wrappers over the registry under HKEY_CURRENT_USER, holding to the
// seam's rules for null arguments and for what a failure leaves behind.
#include <cstring>

#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

namespace {
HKEY K(RegistryKey k) { return reinterpret_cast<HKEY>(k); }
}  // namespace

uint32_t RegistryCreateKey(const char* path, RegistryKey* key) {
  if (key == nullptr) return kErrorInvalidParameter;
  *key = nullptr;
  // The service would open the root itself for a null path.
  if (path == nullptr) return kErrorInvalidParameter;
  HKEY k = nullptr;
  LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (r == ERROR_SUCCESS) *key = reinterpret_cast<RegistryKey>(k);
  return static_cast<uint32_t>(r);
}

uint32_t RegistryOpenKey(const char* path, RegistryKey* key) {
  if (key == nullptr) return kErrorInvalidParameter;
  *key = nullptr;
  if (path == nullptr) return kErrorInvalidParameter;
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &k);
  if (r == ERROR_SUCCESS) *key = reinterpret_cast<RegistryKey>(k);
  return static_cast<uint32_t>(r);
}

uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type,
                            uint8_t* data, uint32_t* size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  DWORD t = 0;
  DWORD needed = 0;
  LONG r = RegQueryValueExA(K(key), name, nullptr, &t, nullptr, &needed);
  if (r != ERROR_SUCCESS) return static_cast<uint32_t>(r);
  if (data == nullptr || needed > *size) {
    if (type != nullptr) *type = t;
    if (size != nullptr) *size = needed;
    return data == nullptr ? kErrorSuccess : kErrorMoreData;
  }
  // The service leaves a buffer that turns out too small (the value may
  // grow in between) undefined, so it reads into a block of its own and
  // only a whole value reaches the caller's buffer.
  uint8_t* block = static_cast<uint8_t*>(Alloc(needed));
  if (block == nullptr) return kErrorNotEnoughMemory;
  DWORD n = needed;
  r = RegQueryValueExA(K(key), name, nullptr, &t, block, &n);
  if (r == ERROR_SUCCESS) std::memcpy(data, block, n);
  Free(block);
  if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
    if (type != nullptr) *type = t;
    *size = n;
  }
  return static_cast<uint32_t>(r);
}

uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type,
                          const uint8_t* data, uint32_t size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (data == nullptr && size > 0) return kErrorInvalidParameter;
  return static_cast<uint32_t>(
      RegSetValueExA(K(key), name, 0, type, data, size));
}

void RegistryCloseKey(RegistryKey key) {
  if (key != nullptr) RegCloseKey(K(key));
}

const char* RegistryLocation() { return "HKEY_CURRENT_USER"; }

}  // namespace zaridere::platform::os
