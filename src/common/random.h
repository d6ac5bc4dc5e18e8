// SPDX-License-Identifier: MIT
// Values that no other process or earlier run is likely to pick: for the
// first handle token of a process and the tag that tells one session apart
// from another that had the same id. Not for secrets.
#ifndef ZARIDERE_COMMON_RANDOM_H_
#define ZARIDERE_COMMON_RANDOM_H_

#include <cstdint>

namespace zaridere {

// 64 bits mixed from both clocks, the process id, the address this library
// was loaded at and a per-process counter, so that two calls, in one process
// or in two, answer different bits. Safe across threads.
uint64_t RandomBits();

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_RANDOM_H_
