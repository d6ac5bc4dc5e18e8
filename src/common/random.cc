// SPDX-License-Identifier: MIT
#include "common/random.h"

#include <atomic>
#include <chrono>

#include "common/platform.h"

namespace zaridere {

uint64_t RandomBits() {
  static std::atomic<uint64_t> counter{0};
  // Consecutive counts are spread over the whole word before the mix, so
  // two calls in the same clock tick still differ in every part.
  uint64_t x =
      counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
  x ^= static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= static_cast<uint64_t>(
           std::chrono::system_clock::now().time_since_epoch().count())
       << 7;
  x ^= static_cast<uint64_t>(platform::ProcessId()) << 32;
  x ^= reinterpret_cast<uintptr_t>(&counter);
  // The 64-bit finaliser of MurmurHash3: every input bit reaches every
  // output bit.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace zaridere
