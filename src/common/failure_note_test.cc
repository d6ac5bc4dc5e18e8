// SPDX-License-Identifier: MIT
#include "common/failure_note.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"

namespace zaridere::failure {
namespace {

#if defined(_WIN32)
constexpr uint32_t kDenied = 5;  // ERROR_ACCESS_DENIED
#else
constexpr uint32_t kDenied = 13;  // EACCES
#endif

std::string Described(Kind* kind = nullptr) {
  char buf[2048];
  Kind k = Describe(buf, sizeof buf);
  if (kind != nullptr) *kind = k;
  return buf;
}

// The reason a call's line names is the last one noted since it began;
// notes made while a Quiet lives count for nothing.
TEST(FailureNote, TheLastReasonOfACallIsItsLine) {
  char text[256];
  char name[64];
  platform::DescribeSystemCode(kDenied, text, sizeof text, name, sizeof name);
  const std::string denied = std::string(text) + " (" + name + ")";

  Begin("ov_sm_tcp_putdata");
  EXPECT_STREQ(CallName(), "ov_sm_tcp_putdata");
  Kind kind = Kind::kCause;
  EXPECT_EQ(Described(&kind), "");
  EXPECT_EQ(kind, Kind::kNone);

  const uint32_t before = Sequence();
  NoteSystem("/a/b.svr", kDenied);
  EXPECT_EQ(Described(&kind), "/a/b.svr: " + denied);
  EXPECT_EQ(kind, Kind::kSystem);
  EXPECT_FALSE(Refused());
  {
    Quiet quiet;
    NoteSystem("/the/log", kDenied);
    NoteCause("never seen");
  }
  EXPECT_EQ(Described(), "/a/b.svr: " + denied);
  EXPECT_EQ(Sequence(), before + 1);

  NoteRefusal("/a/Temp", kDenied, "refused: a symbolic link");
  EXPECT_TRUE(Refused());
  EXPECT_EQ(Described(),
            "/a/Temp: refused: a symbolic link (" + std::string(name) + ")");
  NoteSystem(nullptr, kDenied);
  EXPECT_FALSE(Refused());
  EXPECT_EQ(Described(), denied);
  NoteCause("the record is not bound");
  EXPECT_EQ(Described(&kind), "the record is not bound");
  EXPECT_EQ(kind, Kind::kCause);
  EXPECT_EQ(Sequence(), before + 4);

  // A long path is kept up to its bound, and a small buffer takes what fits.
  const std::string long_path(kLongestNotedPath + 100, 'p');
  NoteSystem(long_path.c_str(), kDenied);
  EXPECT_EQ(Described(),
            long_path.substr(0, kLongestNotedPath) + ": " + denied);
  char small[8];
  Describe(small, sizeof small);
  EXPECT_STREQ(small, "ppppppp");

  Begin("ov_sm_tcp_getdata");
  EXPECT_EQ(Described(&kind), "");
  EXPECT_EQ(kind, Kind::kNone);
}

}  // namespace
}  // namespace zaridere::failure
