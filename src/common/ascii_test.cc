// SPDX-License-Identifier: MIT
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zaridere {
namespace {

TEST(ParseHex64, TakesExactlySixteenLowerCaseDigits) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0123456789abcdef", true, 0x0123456789abcdefULL},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"0000000000000000", true, 0},
      {"00000000000000a1", true, 0xa1},
      {"", false, 0},
      {"123456789abcdef", false, 0},    // one short
      {"0123456789abcdef0", false, 0},  // one long
      {"0123456789ABCDEF", false, 0},   // not the form we write
      {"0x23456789abcdef", false, 0},   // a prefix
      {"-123456789abcdef", false, 0},   // a sign
      {" 123456789abcdef", false, 0},   // a blank
      {"0123456789abcdeg", false, 0},   // not a digit at the end
      {std::string("01234567\0"
                   "9abcdef",
                   16),
       false, 0},  // a NUL inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 42;
    EXPECT_EQ(ParseHex64(c.text, &v), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

}  // namespace
}  // namespace zaridere
