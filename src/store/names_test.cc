// SPDX-License-Identifier: MIT
// The names a host gets for its lock and its server file.
#include "store/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/platform.h"

namespace zaridere {
namespace {

std::string Text(const SmString& s) { return s.IsEmpty() ? "" : s.Text(); }

TEST(HostNameMapping, AsciiHostsKeepTheirFileSafeNames) {
  // Bind lower-cases ASCII, so these are the hosts the store sees.
  for (const char* host : {"localhost", "host-1.example_x", "a/b", "con",
                           " pad. ", "100%", "x\x01y"}) {
    EXPECT_EQ(Text(HostLockName(host)), Text(FileSafeName(host))) << host;
    EXPECT_EQ(Text(ServerFileStem(host)), Text(FileSafeName(host))) << host;
  }
  EXPECT_TRUE(HostLockName(nullptr).IsEmpty());
  EXPECT_TRUE(HostLockName("").IsEmpty());
}

TEST(HostNameMapping, LockNamesFoldAsTheFileSystemFolds) {
  // Two spellings that share a server file share a lock, and spellings
  // with files of their own keep locks of their own.
  struct Pair {
    const char* a;
    const char* b;
  };
  for (Pair p : {Pair{"\xC0", "\xE0"}, Pair{"\xC9t\xE9", "\xE9T\xC9"},
                 Pair{"h\x8A", "h\x9A"}, Pair{"h\xB5", "h\xDF"}}) {
    std::string fa = Text(FileSafeName(p.a));
    std::string fb = Text(FileSafeName(p.b));
    platform::FoldNameCase(fa.data());
    platform::FoldNameCase(fb.data());
    EXPECT_EQ(Text(HostLockName(p.a)) == Text(HostLockName(p.b)), fa == fb)
        << p.a << " / " << p.b;
  }
}

TEST(HostNameMapping, ServerFileStemsFitOneFileName) {
  size_t limit = platform::LongestFileName();
  if (limit == 0) GTEST_SKIP() << "no limit in bytes on this platform";
  const size_t room = limit - 4;  // ".svr"
  // 43 double-byte syllables and 86 punctuation bytes fit; 200 syllables
  // (which Windows stores) and a host of escaped bytes do not.
  std::string syllables;
  for (int i = 0; i < 200; ++i) syllables += "\xB0\xA1";
  struct Case {
    std::string host;
    bool spelled_out;
  };
  const Case cases[] = {
      {std::string(room, 'h'), true},
      {std::string(room + 1, 'h'), false},
      {syllables.substr(0, 86), true},
      {syllables, false},
      {std::string(86, '!'), true},
      {std::string(90, '*'), false},  // 270 bytes once escaped
  };
  std::set<std::string> stems;
  for (const Case& c : cases) {
    std::string stem = Text(ServerFileStem(c.host.c_str()));
    SCOPED_TRACE(c.host.size());
    EXPECT_LE(stem.size(), room);
    if (c.spelled_out) {
      EXPECT_EQ(stem, Text(FileSafeName(c.host.c_str())));
    } else {
      EXPECT_NE(stem.find("%~"), std::string::npos);
      std::string safe = Text(FileSafeName(c.host.c_str()));
      EXPECT_EQ(stem.compare(0, 64, safe, 0, 64), 0) << "a readable start";
    }
    stems.insert(stem);
  }
  EXPECT_EQ(stems.size(), std::size(cases));
  // Long hosts that differ only in their last byte keep apart.
  EXPECT_NE(Text(ServerFileStem((syllables + "a").c_str())),
            Text(ServerFileStem((syllables + "b").c_str())));
}

TEST(HostNameMapping, FilesMutexNamesFitTheLongestSyncName) {
  EXPECT_EQ(Text(HostFilesMutexName("localhost")),
            "ZaridereSessionFiles_localhost");
  std::set<std::string> names;
  for (char last : std::string("ab")) {
    std::string host(250, 'h');
    host += last;
    std::string name = Text(HostFilesMutexName(host.c_str()));
    EXPECT_LE(name.size(), platform::kLongestSyncName);
    EXPECT_EQ(name.compare(0, 21, "ZaridereSessionFiles_"), 0);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace zaridere
