// SPDX-License-Identifier: MIT
// The clock readings the POSIX layer measures waits and ages with.
#ifndef ZARIDERE_PLATFORM_POSIX_CLOCK_H_
#define ZARIDERE_PLATFORM_POSIX_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace zaridere::platform::posix_clock {

inline int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The steady clock, in nanoseconds.
inline int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

}  // namespace zaridere::platform::posix_clock

#endif  // ZARIDERE_PLATFORM_POSIX_CLOCK_H_
