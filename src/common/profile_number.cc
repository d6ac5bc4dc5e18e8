// SPDX-License-Identifier: MIT
#include "common/profile_number.h"

namespace zaridere {

uint32_t ParseProfileNumber(std::string_view s) {
  // The cut comes before blanks are skipped, so blanks, sign and prefix use up the limit too.
  if (s.size() > kProfileNumberChars) s = s.substr(0, kProfileNumberChars);

  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t base = 10;
  if (i + 1 < s.size() && s[i] == '0') {
    char p = s[i + 1];
    // An upper-case X leaves the base at 10, so "0X10" stops at the X and gives 0.
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) i += 2;
  }
  uint32_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                     : c >= 'a' && c <= 'z' ? uint32_t(c - 'a' + 10)
                     : c >= 'A' && c <= 'Z' ? uint32_t(c - 'A' + 10)
                                            : 99;
    // Digits too large for the base end the number as well: "0b12" gives 1.
    if (digit >= base) break;
    value = value * base + digit;
  }
  // Unsigned negation wraps, so "-1" gives 0xFFFFFFFF.
  return negative ? 0u - value : value;
}

}  // namespace zaridere
