// SPDX-License-Identifier: MIT
#include "common/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zaridere {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string text;
    const char* digest;
  };
  // FIPS 180-4 examples, and lengths about the one- and two-block tails.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'),
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'),
       "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'),
       "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(119, 'x'),
       "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.text.data(), c.text.size()), c.digest)
        << c.text.size();
  }
}

TEST(ShortenedName, KeepsShortNamesAndSeparatesLongOnes) {
  EXPECT_EQ(ShortenedName("abc", 66), "abc");
  EXPECT_EQ(ShortenedName(std::string(100, 'a'), 100), std::string(100, 'a'));

  std::string long_name(300, 'a');
  std::string cut = ShortenedName(long_name, 100);
  EXPECT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut.substr(0, 34), std::string(34, 'a'));
  EXPECT_EQ(cut.substr(34, 2), "%~");
  EXPECT_EQ(cut.substr(36), Sha256Hex(long_name.data(), long_name.size()));

  // The cut never splits an escape: with "%41" at every position about the
  // cut, the kept start ends on a whole escape.
  for (size_t at = 30; at < 36; ++at) {
    std::string name(200, 'b');
    name.replace(at, 3, "%41");
    std::string s = ShortenedName(name, 100);
    size_t marker = s.find("%~");
    ASSERT_NE(marker, std::string::npos);
    std::string start = s.substr(0, marker);
    size_t percent = start.rfind('%');
    EXPECT_TRUE(percent == std::string::npos || percent + 3 <= start.size())
        << at << ": " << start;
  }

  // Names that share a long start and differ only at the end.
  std::set<std::string> seen;
  for (char last = 'a'; last <= 'z'; ++last) {
    seen.insert(ShortenedName(std::string(250, 'q') + last, 100));
  }
  EXPECT_EQ(seen.size(), 26u);
}

}  // namespace
}  // namespace zaridere
