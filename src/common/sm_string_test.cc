// SPDX-License-Identifier: MIT
#include "common/sm_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/os_generation.h"

namespace zaridere {
namespace {

TEST(SmString, EmptyAndAbsentAreOneState) {
  SmString absent;
  SmString empty("");
  SmString text("x");
  EXPECT_EQ(absent.Text(), nullptr);
  EXPECT_EQ(empty.Text(), nullptr);
  EXPECT_TRUE(absent.IsEmpty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(absent == empty);
  EXPECT_FALSE(absent == text);
  EXPECT_FALSE(text == absent);
  EXPECT_TRUE(text == SmString("x"));
  EXPECT_FALSE(text == SmString("X"));
  text.Assign(nullptr);
  EXPECT_EQ(text.Text(), nullptr);
}

TEST(SmString, AssignCopiesAndSelfAssignIsSafe) {
  char source[] = "Host1";
  SmString s(source);
  source[0] = 'X';
  EXPECT_STREQ(s.Text(), "Host1");
  s.Assign(s.Text() + 1);
  EXPECT_STREQ(s.Text(), "ost1");
  SmString copy(s);
  SmString moved(std::move(copy));
  EXPECT_STREQ(moved.Text(), "ost1");
  s = moved;
  EXPECT_STREQ(s.Text(), "ost1");
}

TEST(SmString, LowerCasesExactlyAsciiCapitals) {
  // Every byte value once: only 0x41-0x5A move, also after a lead byte of a
  // double-byte character (0xB0 0x41 becomes 0xB0 0x61).
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  SmString s(all.c_str());
  s.ToLower();
  for (int c = 1; c < 256; ++c) {
    unsigned char got = static_cast<unsigned char>(s.Text()[c - 1]);
    int want = (c >= 0x41 && c <= 0x5A) ? c + 0x20 : c;
    EXPECT_EQ(got, want) << "byte " << c;
  }
  SmString dbcs("\xB0\x41\xC7\x5A");
  dbcs.ToLower();
  EXPECT_STREQ(dbcs.Text(), "\xB0\x61\xC7\x7A");
}

TEST(SmString, ReplaceAndFormat) {
  SmString s("svc=a=b");
  s.Replace('=', '@');
  EXPECT_STREQ(s.Text(), "svc@a@b");
  SmString absent;
  absent.Replace('=', '@');
  EXPECT_EQ(absent.Text(), nullptr);

  SmString f("old");
  ASSERT_TRUE(f.Format("%s\\%s.svr", "C:\\dir", "host"));
  EXPECT_STREQ(f.Text(), "C:\\dir\\host.svr");
  ASSERT_TRUE(f.Format("%ld", -5L));
  EXPECT_STREQ(f.Text(), "-5");
  ASSERT_TRUE(f.Format("%s_length", "greeting"));
  EXPECT_STREQ(f.Text(), "greeting_length");
  ASSERT_TRUE(f.Format("ZaridereSesionList_on_%d", 42));
  EXPECT_STREQ(f.Text(), "ZaridereSesionList_on_42");
  std::string big(5000, 'q');
  ASSERT_TRUE(f.Format("%s\\Temp", big.c_str()));
  EXPECT_EQ(f.Length(), 5005u);
  // An empty result is absent, like every empty text.
  ASSERT_TRUE(f.Format("%s", ""));
  EXPECT_EQ(f.Text(), nullptr);
}

TEST(OsGeneration, AnswersForThisSystem) {
  // The NT family above version 5 answers 1; Wine reports itself as such.
  // Every other system, this one on POSIX, answers 2.
#if defined(_WIN32)
  EXPECT_EQ(OsGeneration(), OsGen::kNt6OrLater);
#else
  EXPECT_EQ(OsGeneration(), OsGen::kOther);
#endif
}

}  // namespace
}  // namespace zaridere
