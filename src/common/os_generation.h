// SPDX-License-Identifier: MIT
#ifndef ZARIDERE_COMMON_OS_GENERATION_H_
#define ZARIDERE_COMMON_OS_GENERATION_H_

namespace zaridere {

// The system's generation, as the session folder and the report key depend
// on it. The numbers are the ones the answers have always been known by.
enum class OsGen {
  kUnknown = 0,     // neither the extended nor the basic query succeeded
  kNt6OrLater = 1,  // the NT family with a major version above 5
  kOther = 2,       // any other system
};

OsGen OsGeneration();

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_OS_GENERATION_H_
