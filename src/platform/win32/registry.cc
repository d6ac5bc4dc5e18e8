// Thin wrappers over the registry under HKEY_CURRENT_USER.
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform {

namespace {
HKEY K(RegistryKey k) { return reinterpret_cast<HKEY>(k); }
}  // namespace

uint32_t RegistryCreateKey(const char* path, RegistryKey* key) {
  HKEY k = nullptr;
  LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &k, nullptr);
  *key = r == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(k) : nullptr;
  return static_cast<uint32_t>(r);
}

uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type,
                            uint8_t* data, uint32_t* size) {
  DWORD t = 0;
  DWORD n = *size;
  LONG r = RegQueryValueExA(K(key), name, nullptr, &t, data, &n);
  *type = t;
  if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) *size = n;
  return static_cast<uint32_t>(r);
}

uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type,
                          const uint8_t* data, uint32_t size) {
  return static_cast<uint32_t>(
      RegSetValueExA(K(key), name, 0, type, data, size));
}

void RegistryCloseKey(RegistryKey key) {
  if (key != nullptr) RegCloseKey(K(key));
}

const char* RegistryLocation() { return "HKEY_CURRENT_USER"; }

}  // namespace zaridere::platform
