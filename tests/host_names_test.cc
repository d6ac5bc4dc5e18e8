// SPDX-License-Identifier: MIT
// Hosts beyond ASCII and long hosts, across real processes, through the
// public calls of the built library only. On Windows two hosts that differ
// only in the case of a letter beyond ASCII share one server file, so they
// must share one session and one lock; on Linux file names are
// case-sensitive and such hosts are two hosts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zaridere::test {
namespace {

// Binds the host (hex), puts its second argument as the item unless it is
// "-", signals "bound" with the status and what it got for the item, waits
// for "release", and lets go.
ZR_CHILD_ROLE(host_hold) {
  const std::string host = Unhex(args.at(0));
  const std::string& put = args.at(1);
  const std::string& dir = args.at(2);
  Bound b(host);
  if (b.h.status != SM_OK) return 10;
  if (put != "-" && b.Put("item", put) != SM_OK) return 11;
  Signal(dir, "bound", b.Get("item"));
  if (!AwaitSignal(dir, "release", 60000)) return 12;
  return 0;
}

// Letter pairs that differ only in case, in the process's code page.
struct CasePair {
  const char* a;
  const char* b;
};

std::vector<CasePair> CasePairs() {
  std::vector<CasePair> pairs;
  unsigned code_page = 0;
#if defined(_WIN32)
  code_page = GetACP();
#endif
  if (code_page == 0 || code_page == 1252) {
    pairs.push_back({"\xC0", "\xE0"});                  // À à
    pairs.push_back({"\xC9t\xE9", "\xE9T\xC9"});        // Été éTÉ
    pairs.push_back({"\x8A\x8E\x9F", "\x9A\x9E\xFF"});  // ŠŽŸ šžÿ
  }
  if (code_page == 0 || code_page == 1251) {
    pairs.push_back({"\xC4\xE0", "\xE4\xC0"});  // Да дА
  }
  if (code_page == 0 || code_page == 1253) {
    pairs.push_back({"\xC1\xE2", "\xE1\xC2"});  // Αβ αΒ
  }
  if (code_page == 0 || code_page == 949) {
    pairs.push_back({"\xA3\xC1", "\xA3\xE1"});  // full-width A a
    pairs.push_back({"\xA5\xC1", "\xA5\xE1"});  // Greek Alpha alpha
    pairs.push_back({"\xAC\xA1", "\xAC\xD1"});  // Cyrillic A a
  }
  return pairs;
}

TEST(HostNames, HostsDifferingInTheCaseOfALetterBeyondAscii) {
#if defined(_WIN32)
  const bool one_host = true;
#else
  const bool one_host = false;
#endif
  std::vector<CasePair> pairs = CasePairs();
  if (pairs.empty()) GTEST_SKIP() << "no letter pairs for this code page";
  for (const CasePair& p : pairs) {
    std::string base = UniqueName("case");
    std::string first = base + p.a;
    std::string second = base + p.b;
    SCOPED_TRACE(Hex(first) + " / " + Hex(second));
    // The hosts as the library stores them: ASCII lower-cased.
    std::string first_file = AsciiLower(first);
    std::string second_file = AsciiLower(second);
    std::set<std::string> files_before = SessionDirFiles("", ".svc");

    // The first host's session is live when the second host's first
    // opener arrives in another process.
    auto mine = std::make_unique<Bound>(first);
    ASSERT_EQ(mine->h.status, SM_OK);
    ASSERT_EQ(mine->Put("item", "from the first"), SM_OK);
    std::string first_id = SessionId(first_file, "svc");
    ASSERT_NE(first_id, "");
    std::string dir = FreshDirectory("case");
    Child other = Child::Start("host_hold", {Hex(second), "-", dir});
    ASSERT_TRUE(AwaitSignal(dir, "bound"));

    if (one_host) {
      EXPECT_EQ(ReadFile(dir + Sep() + "bound"), "from the first");
      EXPECT_EQ(SessionId(first_file, "svc"), first_id) << "the file survived";
      EXPECT_EQ(SessionValue(first_file, "svc", "linkcount"), "2");
    } else {
      EXPECT_EQ(ReadFile(dir + Sep() + "bound"), NoData());
      std::string second_id = SessionId(second_file, "svc");
      EXPECT_NE(second_id, "");
      EXPECT_NE(second_id, first_id);
      EXPECT_EQ(SessionValue(first_file, "svc", "linkcount"), "1");
      EXPECT_EQ(SessionValue(second_file, "svc", "linkcount"), "1");
    }

    Signal(dir, "release");
    ASSERT_EQ(other.Wait(), 0);
    EXPECT_EQ(SessionValue(first_file, "svc", "linkcount"), "1");
    EXPECT_EQ(mine->Get("item"), "from the first");
    mine.reset();
    // Every link given back: no session is left, and no file of one.
    EXPECT_TRUE(HostFilesGone(first_file));
    EXPECT_TRUE(HostFilesGone(second_file));
    EXPECT_EQ(SessionDirFiles("", ".svc"), files_before);
  }
}

TEST(HostNames, LongHostsShareItemsAcrossProcesses) {
  std::string syllables;  // code page 949 "ga", two bytes each
  for (int i = 0; i < 200; ++i) syllables += "\xB0\xA1";
  const std::string prefix = UniqueName("long");
  std::vector<std::string> hosts = {
      prefix + std::string(86, '!'),
      prefix + std::string(120, '!'),
      prefix + syllables.substr(0, 86),
  };
#if !defined(_WIN32)
  // Windows stores these too (its limit is 260 characters for the whole
  // path), but Wine cannot: in UTF-8 its file name passes 255 bytes.
  hosts.push_back(prefix + syllables);
  // 256 bytes: its server file's name passes 255 bytes and ends in a
  // digest; its lock name is close to the longest (Windows cannot store
  // this one).
  hosts.push_back(prefix + std::string(256 - prefix.size(), 'h'));
#endif
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host.size());
    std::set<std::string> files_before = SessionDirFiles("", ".svc");
    auto mine = std::make_unique<Bound>(host);
    ASSERT_EQ(mine->Put("item", "long"), SM_OK);

    // Another process finds the item, and its link keeps the session alive
    // when ours goes first.
    std::string dir = FreshDirectory("long");
    Child other = Child::Start("host_hold", {Hex(host), "-", dir});
    ASSERT_TRUE(AwaitSignal(dir, "bound"));
    EXPECT_EQ(ReadFile(dir + Sep() + "bound"), "long");
    mine.reset();
    Signal(dir, "release");
    ASSERT_EQ(other.Wait(), 0);
    EXPECT_EQ(SessionDirFiles("", ".svc"), files_before)
        << "the last one out removed it";
    Bound again(host);
    EXPECT_EQ(again.Get("item"), NoData());
  }
}

TEST(HostNames, LongHostsDifferingOnlyAtTheEndAreTwoHosts) {
  std::string base = UniqueName("tail") + std::string(110, '!');
  Bound a(base + "a");
  ASSERT_EQ(a.Put("item", "for a"), SM_OK);
  std::string dir = FreshDirectory("tail");
  Child other = Child::Start("host_hold", {Hex(base + "b"), "for b", dir});
  ASSERT_TRUE(AwaitSignal(dir, "bound"));
  EXPECT_EQ(ReadFile(dir + Sep() + "bound"), "for b");
  EXPECT_EQ(a.Get("item"), "for a");
  Signal(dir, "release");
  ASSERT_EQ(other.Wait(), 0);
  EXPECT_EQ(a.Get("item"), "for a");
}

}  // namespace
}  // namespace zaridere::test
