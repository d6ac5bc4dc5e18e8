// SPDX-License-Identifier: MIT
// FNV-1a, 64 bits: the quick hash of names for the library's tables and
// lock bytes. Not for anything whose collisions someone could choose to
// make matter (common/digest.h has SHA-256 for that).
#ifndef ZARIDERE_COMMON_HASH_H_
#define ZARIDERE_COMMON_HASH_H_

#include <cstdint>
#include <string_view>

namespace zaridere {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;

// The hash `h` carried on over one more byte.
constexpr uint64_t Fnv1aStep(uint64_t h, unsigned char byte) {
  return (h ^ byte) * kFnvPrime;
}

constexpr uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = kFnvOffset;
  for (char c : bytes) h = Fnv1aStep(h, static_cast<unsigned char>(c));
  return h;
}

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_HASH_H_
