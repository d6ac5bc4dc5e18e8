#ifndef ZARIDERE_COMMON_OS_GENERATION_H_
#define ZARIDERE_COMMON_OS_GENERATION_H_

namespace zaridere {

// 1 for the NT family with a major version above 5, 2 for any other system,
// 0 when neither the extended nor the basic version query succeeds.
int OsGeneration();

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_OS_GENERATION_H_
