// Thin wrappers over the Win32 private-profile services.
#include <cstring>

#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform {

uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file) {
  return GetPrivateProfileIntA(section, key, def, file);
}

uint32_t GetProfileString(const char* section, const char* key, const char* def,
                          char* buf, uint32_t size, const char* file) {
  if (size == 0) return 0;
  return GetPrivateProfileStringA(section, key, def, buf, size, file);
}

namespace {
// The service tells a missing key apart only through the default it copies,
// so the default is a text that no value the library writes can equal
// (control bytes never appear in numbers or base64 text).
constexpr char kMissing[] = "\x01\x02missing\x03";

char* ReadWhole(const char* section, const char* key, const char* file,
                uint32_t* length) {
  // The service would answer a listing of the section for a null key.
  if (key == nullptr) return nullptr;
  uint32_t size = 4096;
  for (;;) {
    char* buf = static_cast<char*>(Alloc(size));
    if (buf == nullptr) return nullptr;
    DWORD n = GetPrivateProfileStringA(section, key, kMissing, buf, size, file);
    // A result of size - 1 (or size - 2 for quoted values) may be cut.
    if (n + 2 < size) {
      if (std::strcmp(buf, kMissing) == 0) {
        Free(buf);
        return nullptr;
      }
      if (length != nullptr) *length = n;
      return buf;
    }
    Free(buf);
    if (size > 0x40000000u) return nullptr;
    size *= 2;
  }
}
}  // namespace

bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = ReadWhole(section, keys[i], file,
                          lengths != nullptr ? &lengths[i] : nullptr);
    if (values[i] == nullptr && lengths != nullptr) lengths[i] = 0;
  }
  return true;
}

// The profile service faults or stores garbage for values of this many
// characters and more (seen under Wine); such writes are refused instead.
constexpr size_t kLongestValue = 32766;

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  if (value != nullptr && std::strlen(value) > kLongestValue) return false;
  return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].value != nullptr &&
        std::strlen(entries[i].value) > kLongestValue) {
      return false;
    }
  }
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    ok = WriteProfileString(section, entries[i].key, entries[i].value, file) &&
         ok;
  }
  return ok;
}

bool ProfileRewritesInPlace() { return true; }

}  // namespace zaridere::platform
