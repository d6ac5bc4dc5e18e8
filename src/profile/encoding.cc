// SPDX-License-Identifier: MIT
#include "profile/encoding.h"

#include <cstdint>

namespace zaridere::profile {

using std::string_view;

namespace {

// The characters of the bytes 0x80 to 0x9F in Windows-1252; the undefined
// ones stand for the C1 control of the same number.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80 to 0x9F a byte of Windows-1252 has the same number as its character, so just 32
// entries need a table: 0x80 takes entry 0, U+20AC, while 0xE9 stays U+00E9.
uint32_t CharOfByte(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
}

// The byte of a character, or -1 when 1252 has none.
int ByteOfChar(uint32_t c) {
  // The ranges where byte and character share a number need no search. U+0080 to U+009F must go
  // through the table: U+0081 is found at entry 1, while U+0080 has no entry and gives -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return 0x80 + i;
  }
  return -1;
}

// Surrogates are not refused: 0xD800 becomes ED A0 80. Decode depends on this to keep a lone
// UTF-16 unit, and NextChar reads it back when `surrogates` is set.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads one character of UTF-8 at s[*i] and moves past it. Answers the
// character, or -1 with *i past the longest valid beginning of one.
// `surrogates` accepts three-byte forms of U+D800 to U+DFFF (our own text
// of UTF-16 files).
int64_t NextChar(string_view s, size_t* i, bool surrogates) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(*i);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they count
  // as no lead byte, like a stray continuation byte.
  size_t len = c >= 0xF0 && c <= 0xF4   ? 4
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xC2 && c <= 0xDF ? 2
                                        : 0;
  if (len == 0) {
    ++*i;
    return -1;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  uint32_t value = c & (0x7F >> len);
  size_t k = 1;
  for (; k < len && *i + k < s.size(); ++k) {
    unsigned char t = b(*i + k);
    bool ok = (t & 0xC0) == 0x80;
    // The second byte alone decides these limits: after E0 and F0 a low one would be an overlong
    // form, after ED a high one is a surrogate, and after F4 a high one passes U+10FFFF.
    if (k == 1) {
      if (c == 0xE0) ok = ok && t >= 0xA0;
      if (c == 0xED && !surrogates) ok = ok && t < 0xA0;
      if (c == 0xF0) ok = ok && t >= 0x90;
      if (c == 0xF4) ok = ok && t < 0x90;
    }
    // The offending byte is not consumed, since it may begin a character itself: in C3 78 the
    // first byte gives -1 and the 'x' is read next.
    if (!ok) break;
    value = (value << 6) | (t & 0x3F);
  }
  *i += k;
  return k == len ? static_cast<int64_t>(value) : -1;
}

void AppendUnit(uint32_t unit, bool big_endian, std::string* out) {
  char lo = static_cast<char>(unit & 0xFF);
  char hi = static_cast<char>(unit >> 8);
  out->push_back(big_endian ? hi : lo);
  out->push_back(big_endian ? lo : hi);
}

}  // namespace

// Without a mark the answer is kAnsi, even when the bytes happen to be valid UTF-8.
Encoding DetectEncoding(string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return Encoding::kUtf8;
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    return Encoding::kUtf16Le;
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    return Encoding::kUtf16Be;
  }
  return Encoding::kAnsi;
}

// The encoding must be the one DetectEncoding gave for these bytes: the mark is cut off by its
// length without being looked at. Text of kAnsi comes back byte for byte, not converted to UTF-8.
std::string Decode(string_view bytes, Encoding encoding) {
  std::string text;
  if (encoding == Encoding::kAnsi) return std::string(bytes);
  if (encoding == Encoding::kUtf8) {
    bytes.remove_prefix(3);
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
      size_t from = i;
      // Surrogates are refused here, so ED A0 80 in a UTF-8 file turns into three U+FFFD, one for
      // each byte.
      int64_t c = NextChar(bytes, &i, false);
      if (c < 0) {
        AppendUtf8(0xFFFD, &text);
      } else {
        text.append(bytes.substr(from, i - from));
      }
    }
    return text;
  }
  bool big = encoding == Encoding::kUtf16Be;
  bytes.remove_prefix(2);
  text.reserve(bytes.size());
  auto unit = [&](size_t k) -> uint32_t {
    unsigned char a = static_cast<unsigned char>(bytes[k]);
    // An odd last byte is read as a unit of its own.
    unsigned char b =
        k + 1 < bytes.size() ? static_cast<unsigned char>(bytes[k + 1]) : 0;
    return big ? (uint32_t{a} << 8) | b : (uint32_t{b} << 8) | a;
  };
  for (size_t k = 0; k < bytes.size(); k += 2) {
    uint32_t u = unit(k);
    // A pair needs all four bytes, so an odd last byte is not taken as a low surrogate. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u < 0xDC00 && k + 3 < bytes.size()) {
      uint32_t low = unit(k + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &text);
        k += 2;
        continue;
      }
    }
    AppendUtf8(u, &text);  // a lone surrogate stays, in three bytes
  }
  return text;
}

std::string Encode(string_view text, Encoding encoding) {
  std::string out;
  switch (encoding) {
    case Encoding::kAnsi:
      return std::string(text);
    case Encoding::kUtf8:
      out.reserve(text.size() + 3);
      out = "\xEF\xBB\xBF";
      out.append(text);
      return out;
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be:
      break;
  }
  bool big = encoding == Encoding::kUtf16Be;
  // Two bytes per byte of text are enough: ASCII doubles, longer sequences shrink or stay equal,
  // and a bad byte becomes one unit. The other two are for the mark.
  out.reserve(2 * text.size() + 2);
  AppendUnit(0xFEFF, big, &out);
  for (size_t i = 0; i < text.size();) {
    // Surrogates are accepted so that the lone units Decode kept return as the same unit.
    int64_t c = NextChar(text, &i, true);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      AppendUnit(0xD800 + ((c - 0x10000) >> 10), big, &out);
      AppendUnit(0xDC00 + ((c - 0x10000) & 0x3FF), big, &out);
    } else {
      AppendUnit(static_cast<uint32_t>(c), big, &out);
    }
  }
  return out;
}

std::string AnsiToText(string_view ansi) {
  std::string text;
  text.reserve(ansi.size());
  for (char c : ansi)
    AppendUtf8(CharOfByte(static_cast<unsigned char>(c)), &text);
  return text;
}

std::string TextToAnsi(string_view text) {
  std::string ansi;
  ansi.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // An invalid sequence gives -1, which is below 0x10000 and so costs one '?'.
    int64_t c = NextChar(text, &i, true);
    int byte = c < 0 ? -1 : ByteOfChar(static_cast<uint32_t>(c));
    if (byte >= 0) {
      ansi.push_back(static_cast<char>(byte));
    } else {
      // One '?' per UTF-16 unit, as the services convert.
      ansi.append(c >= 0x10000 ? "??" : "?");
    }
  }
  return ansi;
}

}  // namespace zaridere::profile
