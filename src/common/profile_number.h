// SPDX-License-Identifier: MIT
#ifndef ZARIDERE_COMMON_PROFILE_NUMBER_H_
#define ZARIDERE_COMMON_PROFILE_NUMBER_H_

#include <cstdint>
#include <string_view>

namespace zaridere {

// Reads a number from a profile value the way the Windows profile services
// do: leading blanks and a sign, a lower-case 0x, 0o or 0b prefix, then the
// digits up to the first other byte, wrapping mod 2^32. The services look
// at no more than kProfileNumberChars characters.
inline constexpr size_t kProfileNumberChars = 29;
uint32_t ParseProfileNumber(std::string_view text);

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_PROFILE_NUMBER_H_
