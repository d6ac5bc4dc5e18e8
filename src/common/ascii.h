// SPDX-License-Identifier: MIT
// Byte-level text helpers shared by the core, both platform folders and the
// tools: ASCII case without a locale, and hexadecimal digits both ways.
#ifndef ZARIDERE_COMMON_ASCII_H_
#define ZARIDERE_COMMON_ASCII_H_

#include <cstddef>
#include <string_view>

namespace zaridere {

// Lower-case hexadecimal digits, indexed by a nibble.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'A'-'Z' become 'a'-'z'; every other byte, also one of a double-byte
// character, stays. No locale is consulted.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-cases the text in place, byte by byte, as LowerAscii does.
inline void LowerAsciiInPlace(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) *p = LowerAscii(*p);
}

// True when the two byte strings are equal once ASCII letters are folded.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_ASCII_H_
