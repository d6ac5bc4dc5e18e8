// Placeholder: the per-user registry store.
#include "common/platform.h"

namespace zaridere::platform {

uint32_t RegistryCreateKey(const char*, RegistryKey* key) {
  *key = nullptr;
  return kErrorAccessDenied;
}
uint32_t RegistryQueryValue(RegistryKey, const char*, uint32_t*, uint8_t*,
                            uint32_t*) {
  return kErrorFileNotFound;
}
uint32_t RegistrySetValue(RegistryKey, const char*, uint32_t, const uint8_t*,
                          uint32_t) {
  return kErrorAccessDenied;
}
void RegistryCloseKey(RegistryKey) {}
const char* RegistryLocation() { return ""; }

}  // namespace zaridere::platform
