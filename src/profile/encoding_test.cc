// SPDX-License-Identifier: MIT
#include "profile/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace zaridere::profile {
namespace {

// The bytes of a literal, NULs included.
#define B(literal) std::string(literal, sizeof(literal) - 1)

TEST(ProfileText, EightBitTextConvertsWithWindows1252) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(all, TextToAnsi(AnsiToText(all)));
  EXPECT_EQ("\xE2\x82\xAC", AnsiToText("\x80"));
  EXPECT_EQ("\xC2\x81", AnsiToText("\x81"));  // undefined in 1252
  EXPECT_EQ("\xE9", TextToAnsi("\xC3\xA9"));
  EXPECT_EQ("?", TextToAnsi("\xE4\xB8\xAD"));       // U+4E2D
  EXPECT_EQ("??", TextToAnsi("\xF0\x9F\x98\x80"));  // two UTF-16 units
  EXPECT_EQ("?", TextToAnsi("\xED\xA0\x80"));       // a lone surrogate
}

TEST(ProfileText, ByteOrderMarksRoundTrip) {
  // UTF-16LE with a character beyond the first plane, a lone surrogate and
  // an odd last byte, which is read as a unit of its own.
  std::string le = B("\xFF\xFEk\0=\0\x3D\xD8\x00\xDE\x00\xD8\r\0\n\0x");
  EXPECT_EQ(Encoding::kUtf16Le, DetectEncoding(le));
  std::string text = Decode(le, Encoding::kUtf16Le);
  EXPECT_EQ("k=\xF0\x9F\x98\x80\xED\xA0\x80\r\nx", text);
  EXPECT_EQ(le + std::string(1, '\0'), Encode(text, Encoding::kUtf16Le));

  std::string be = B("\xFE\xFF\0k\0=\0v");
  EXPECT_EQ(Encoding::kUtf16Be, DetectEncoding(be));
  EXPECT_EQ("k=v", Decode(be, Encoding::kUtf16Be));
  EXPECT_EQ(be, Encode("k=v", Encoding::kUtf16Be));

  // Bytes that are no UTF-8 read as U+FFFD, one for each bad start.
  std::string u8 = "\xEF\xBB\xBFk=\xFF\xC3x";
  EXPECT_EQ(Encoding::kUtf8, DetectEncoding(u8));
  EXPECT_EQ("k=\xEF\xBF\xBD\xEF\xBF\xBDx", Decode(u8, Encoding::kUtf8));
  EXPECT_EQ("\xEF\xBB\xBFk=v", Encode("k=v", Encoding::kUtf8));
  EXPECT_EQ(Encoding::kAnsi, DetectEncoding("[s]\r\n"));
}

}  // namespace
}  // namespace zaridere::profile
