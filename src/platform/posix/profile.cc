// Placeholder: the profile file service.
#include "common/platform.h"

namespace zaridere::platform {

uint32_t GetProfileInt(const char*, const char*, int32_t def, const char*) {
  return static_cast<uint32_t>(def);
}
uint32_t GetProfileString(const char*, const char*, const char*, char* buf,
                          uint32_t size, const char*) {
  if (size > 0) buf[0] = '\0';
  return 0;
}
bool GetProfileStrings(const char*, const char* const*, size_t count,
                       char** values, uint32_t* lengths, const char*) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
  return true;
}
bool WriteProfileString(const char*, const char*, const char*, const char*) {
  return false;
}
bool WriteProfileStrings(const char*, const ProfileEntry*, size_t,
                         const char*) {
  return false;
}
bool ProfileRewritesInPlace() { return false; }

}  // namespace zaridere::platform
