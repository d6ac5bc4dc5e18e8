// SPDX-License-Identifier: MIT
#include "common/os_generation.h"

#include <cstdint>

#include "common/platform.h"

namespace zaridere {

namespace {
constexpr uint32_t kPlatformNt = 2;
}

OsGen OsGeneration() {
  uint32_t id = 0;
  uint32_t major = 0;
  // The basic query runs only when the extended one fails. Platform 2 with major 10 gives
  // kNt6OrLater, with major 5 kOther.
  if (!platform::QueryOsVersion(true, &id, &major) &&
      !platform::QueryOsVersion(false, &id, &major)) {
    return OsGen::kUnknown;
  }
  return (id == kPlatformNt && major > 5) ? OsGen::kNt6OrLater : OsGen::kOther;
}

}  // namespace zaridere
