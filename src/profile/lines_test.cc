// SPDX-License-Identifier: MIT
#include "profile/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace zaridere::profile {
namespace {

// Expects BreaksLines to answer true for a lone CR or LF, and false for empty text.
TEST(ProfileText, LineBreakCheck) {
  std::string long_value(100000, 'v');
  EXPECT_FALSE(BreaksLines(long_value));
  // Break sits at index 99990 of 100000, so a scan that stops early fails here.
  long_value[99990] = '\r';
  EXPECT_TRUE(BreaksLines(long_value));
  EXPECT_TRUE(BreaksLines("a\n"));
  EXPECT_FALSE(BreaksLines(""));
}

}  // namespace
}  // namespace zaridere::profile
