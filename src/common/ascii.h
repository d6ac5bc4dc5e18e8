// SPDX-License-Identifier: MIT
// Byte-level text helpers shared by the core, both platform folders and the
// tools: ASCII case without a locale, and hexadecimal digits both ways.
#ifndef ZARIDERE_COMMON_ASCII_H_
#define ZARIDERE_COMMON_ASCII_H_

#include <cstddef>
#include <cstdint>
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

// A 64-bit number written as exactly 16 lower-case hexadecimal digits, the
// one form our writers use ("%08lx%08lx"): true with *value set, or false
// with *value 0 for any other text (shorter, longer, a sign, blanks, a
// prefix, upper case), so that a planted or cut value is never taken for a
// number that merely resembles it.
constexpr bool ParseHex64(std::string_view text, uint64_t* value) {
  *value = 0;
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
    v = v << 4 | static_cast<uint64_t>(HexDigitValue(c));
  }
  *value = v;
  return true;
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
