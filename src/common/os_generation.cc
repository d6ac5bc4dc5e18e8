#include "common/os_generation.h"

#include <cstdint>

#include "common/platform.h"

namespace zaridere {

namespace {
constexpr uint32_t kPlatformNt = 2;
}

int OsGeneration() {
  uint32_t id = 0;
  uint32_t major = 0;
  if (!platform::QueryOsVersion(true, &id, &major) &&
      !platform::QueryOsVersion(false, &id, &major)) {
    return 0;
  }
  return (id == kPlatformNt && major > 5) ? 1 : 2;
}

}  // namespace zaridere
