// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "common/platform.h"
#include "report/report_error.h"
#include "store/directory.h"
#include "store/names.h"
#include "store/session_data.h"
#include "support/child.h"
#include "support/report_log.h"
#include "support/session_files.h"

namespace zaridere {
namespace {

// The expected results pin the matching rule: "Roaming" and "roaming" are found, other
// capitalisations are not, and the match need not be a whole path component. So
// "C:\Users\Roamingfan\AppData\Roaming" is cut at "Roamingfan" and gives
// "C:\Users\LocalLow\Vuvezored", while "C:\Users\ROAMING" is kept whole and the suffix is appended
// to it.
TEST(LocalLowPath, CutsBeforeTheFirstRoaming) {
  struct Case {
    const char* roaming;
    const char* base;
  };
  const Case cases[] = {
      {"C:\\Users\\user\\AppData\\Roaming",
       "C:\\Users\\user\\AppData\\LocalLow\\Vuvezored"},
      {"C:\\Users\\Roamingfan\\AppData\\Roaming",
       "C:\\Users\\LocalLow\\Vuvezored"},
      {"C:\\Users\\x\\roaming\\y", "C:\\Users\\x\\LocalLow\\Vuvezored"},
      {"C:\\Users\\ROAMING", "C:\\Users\\ROAMING\\LocalLow\\Vuvezored"},
      {"C:\\Users\\RoAming", "C:\\Users\\RoAming\\LocalLow\\Vuvezored"},
      {"Roaming\\x", "\\LocalLow\\Vuvezored"},
      {"", "\\LocalLow\\Vuvezored"},
  };
  for (const Case& c : cases) {
    char buf[256];
    // The answer is the length of the text without its terminator, which the check against strlen
    // relies on.
    int n = LocalLowPathFrom(c.roaming, buf, sizeof buf);
    EXPECT_STREQ(buf, c.base) << c.roaming;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.base)));
  }
  // Ten bytes leave room for nine characters and the terminator, so the path is cut to "C:\a\Loca"
  // and 9 is answered: the characters stored, not the length that the full path needs.
  char small[10];
  EXPECT_EQ(LocalLowPathFrom("C:\\a\\Roaming", small, sizeof small), 9);
  EXPECT_STREQ(small, "C:\\a\\Loca");
  // A null buffer answers -1 even with a non-zero size, which sets it apart from a truncated
  // result.
  EXPECT_EQ(LocalLowPathFrom("x", nullptr, 10), -1);
  EXPECT_EQ(LocalLowPath(nullptr, 10), -1);
}

TEST(EnsureDirectory, CreatesMissingLevelsOutsideIn) {
  std::string root = test::FreshDirectory("ensure");
  char sep = platform::PathSeparator();
  EXPECT_TRUE(EnsureDirectory(root.c_str()));
  // Doubled and trailing separators count once.
  std::string doubled = root + sep + "a" + sep + sep + "b" + sep;
  EXPECT_TRUE(EnsureDirectory(doubled.c_str()));
  EXPECT_TRUE(platform::PathExists((root + sep + "a" + sep + "b").c_str()));
  // Both separator characters are accepted in one path. Only the answer is checked, not which
  // folders come out of it.
  std::string mixed = root + "/c\\d";
  EXPECT_TRUE(EnsureDirectory(mixed.c_str()));
  EXPECT_FALSE(EnsureDirectory(""));
  EXPECT_FALSE(EnsureDirectory(nullptr));
  // A file in the way counts as existing, and the level below it cannot be
  // made.
  std::string file = root + sep + "file";
  ASSERT_TRUE(test::WriteFile(file, "x"));
  EXPECT_TRUE(EnsureDirectory(file.c_str()));
  EXPECT_FALSE(EnsureDirectory((file + sep + "below").c_str()));
}

TEST(Names, OrdinaryNamesMapToThemselvesAndTheRestIsEscaped) {
  struct Case {
    // All three mappings share this signature, so one table can run each row through the mapping
    // it names.
    SmString (*map)(const char*);
    const char* in;
    const char* out;
  };
  // Escapes are '%' and two lowercase hex digits, and '%' itself becomes "%25", so escaped text
  // cannot be confused with a literal name. The device names "con" and "com1.txt" have their first
  // letter escaped ('c' is 63), but "console" is an ordinary name. Item keys must also stay clear
  // of the store's own keys: "linkcount" would hit the link counter, and a name ending in
  // "_length" would hit the key that holds another item's length.
  const Case cases[] = {
      {FileSafeName, "localhost", "localhost"},
      {FileSafeName, "host-1.example_x", "host-1.example_x"},
      {FileSafeName, "\xB0\xA1\x80\xFF", "\xB0\xA1\x80\xFF"},
      {FileSafeName, "../up", "%2e%2e%2fup"},
      {FileSafeName, "..", "%2e%2e"},
      {FileSafeName, "a/b\\c", "a%2fb%5cc"},
      {FileSafeName, "c:evil", "c%3aevil"},
      {FileSafeName, "con", "%63on"},
      {FileSafeName, "com1.txt", "%63om1.txt"},
      {FileSafeName, "console", "console"},
      {FileSafeName, " pad. ", "%20pad%2e%20"},
      {FileSafeName, "100%", "100%25"},
      {FileSafeName, "a\r\nb", "a%0d%0ab"},
      {SectionSafeName, "svc@a", "svc@a"},
      {SectionSafeName, "a]b[c", "a%5db%5bc"},
      {SectionSafeName, ";x", "%3bx"},
      {SectionSafeName, " x ", "%20x%20"},
      {SectionSafeName, "a=b", "a%3db"},
      {ItemKey, "greeting", "greeting"},
      {ItemKey, "linkcount", "%6cinkcount"},
      {ItemKey, "linkcounts", "linkcounts"},
      {ItemKey, "abc_length", "abc%5flength"},
      {ItemKey, "_length", "%5flength"},
      {ItemKey, "a\nb=c", "a%0ab%3dc"},
  };
  for (const Case& c : cases) {
    SmString got = c.map(c.in);
    EXPECT_STREQ(got.Text(), c.out) << c.in;
  }
}

TEST(Names, MappingIsOneToOne) {
  // The fixed seed makes each run try the same names, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = std::string("ab%./\\:;[]= \r\n_") + '\x80';
  std::set<std::string> inputs;
  std::set<std::string> files, sections, items;
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    int len = 1 + static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j) name += alphabet[rng() % alphabet.size()];
    // A repeated name would map to the same result and look like a collision, so only names seen
    // for the first time go on to the inserts below.
    if (!inputs.insert(name).second) continue;
    EXPECT_TRUE(files.insert(FileSafeName(name.c_str()).Text()).second);
    EXPECT_TRUE(sections.insert(SectionSafeName(name.c_str()).Text()).second);
    std::string key = ItemKey(name.c_str()).Text();
    EXPECT_TRUE(items.insert(key).second);
    EXPECT_NE(key, "linkcount");
    EXPECT_FALSE(key.size() >= 7 &&
                 key.compare(key.size() - 7, 7, "_length") == 0);
  }
}

TEST(SessionData, BindNormalisesAndMatchesComparesNormalised) {
  // Bind lowercases both names and turns '=' into '@', so "Svc=A" is kept as "svc@a". Matches puts
  // its arguments through the same change before comparing, hence "svc=a" and "SVC@A" both match.
  SessionData s;
  s.Bind("Host1", "Svc=A");
  EXPECT_STREQ(s.host().Text(), "host1");
  EXPECT_STREQ(s.service().Text(), "svc@a");
  EXPECT_TRUE(s.Matches("HOST1", "svc=a"));
  EXPECT_TRUE(s.Matches("host1", "SVC@A"));
  EXPECT_FALSE(s.Matches(nullptr, nullptr));
  EXPECT_FALSE(s.Matches("host1", "svc"));
  s.DelSessionData();
}

#if !defined(_WIN32)
// Asking for the session directory and constructing an object create and
// report nothing; the binding step makes the directory and reports it.
TEST(SessionData, OnlyTheBindingStepMakesAndReportsTheDirectory) {
  std::string runtime = test::FreshDirectory("sdpath");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  // Afterwards the pointer serves only to tell whether the variable was set at all.
  std::string saved = old != nullptr ? old : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string base = runtime + "/vuvezored";
  EXPECT_EQ(std::string(SessionDirectoryPath().Text()), base + "/Temp");
  EXPECT_FALSE(platform::PathExists(base.c_str()));
  {
    test::Logging log;
    SessionData data;
    EXPECT_FALSE(platform::PathExists(base.c_str()));
    EXPECT_EQ(log.Count(base), 0);
    MakeSessionDirectory(data.directory());
    EXPECT_TRUE(platform::PathExists((base + "/Temp").c_str()));
    EXPECT_EQ(log.Count(base + "/Temp"), 1);
  }
  // A base that is a symbolic link is refused by the asking too.
  std::string link_runtime = test::FreshDirectory("sdlink");
  ASSERT_EQ(symlink(runtime.c_str(), (link_runtime + "/vuvezored").c_str()), 0);
  setenv("XDG_RUNTIME_DIR", link_runtime.c_str(), 1);
  EXPECT_TRUE(SessionDirectoryPath().IsEmpty());
  // The environment belongs to the whole process, so the variable is put back, or removed if it
  // was unset, for the tests that run later.
  if (old != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}
#endif

TEST(SessionData, ConnectWithoutAHostStaysUnconnected) {
  SessionData s;
  // With no host bound, Connect still fills in the default service name but leaves the host
  // absent, which reads as a null text and not as an empty one.
  s.Connect();
  EXPECT_FALSE(s.IsConnected());
  EXPECT_STREQ(s.service().Text(), "default");
  EXPECT_EQ(s.host().Text(), nullptr);
}

TEST(SessionData, SelectItemNormalises) {
  SessionData s;
  struct Case {
    const char* in;
    const char* out;
  };
  // Null and empty both select "lastselected". The last row shows that lowercasing goes byte by
  // byte: 0x41 becomes 0x61 even after a high byte.
  const Case cases[] = {{nullptr, "lastselected"},
                        {"", "lastselected"},
                        {"Greeting", "greeting"},
                        {"A=b", "a@b"},
                        {"\xB0\x41", "\xB0\x61"}};
  for (const Case& c : cases) {
    s.SelectItem(c.in);
    EXPECT_STREQ(s.item().Text(), c.out);
  }
}

TEST(SessionData, ItemTextIsCutToItsRecordedLength) {
  SessionData s;
  std::string host = test::UniqueName("itemtext");
  s.Bind(host.c_str(), "svc");
  ASSERT_TRUE(s.IsConnected());
  ASSERT_TRUE(s.WriteItemText("k", "abcdef"));
  SmString out;
  s.ReadItemText("k", &out);
  EXPECT_STREQ(out.Text(), "abcdef");
  // The length key rules: shorter cuts, zero or negative yields nothing.
  struct Case {
    int32_t length;
    const char* text;
  };
  const Case cases[] = {{3, "abc"}, {0, nullptr}, {-4, nullptr}};
  for (const Case& c : cases) {
    // This overwrites only the recorded length and leaves the stored "abcdef" as it is. A length
    // of 3 therefore reads back "abc", and 0 or -4 makes the item read as absent.
    ASSERT_TRUE(s.WriteCounter("k_length", c.length));
    s.ReadItemText("k", &out);
    EXPECT_STREQ(out.Text(), c.text) << c.length;
  }
  s.ReadItemText("never", &out);
  EXPECT_EQ(out.Text(), nullptr);
  s.DelSessionData();
}

TEST(SessionData, DisconnectTwiceOnlyWarnsTheSecondTime) {
  test::Logging log;
  SessionData s;
  std::string host = test::UniqueName("twice");
  s.Bind(host.c_str(), "svc");
  ASSERT_TRUE(s.IsConnected());
  int32_t n = -1;
  s.ReadCounter(kLinkCountKey, &n);
  EXPECT_EQ(n, 1);
  const std::string warning =
      "*<000000>*DelSessionData Session Data bit is not connect step waning";
  s.DelSessionData();
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.host().Text(), nullptr);
  EXPECT_EQ(log.Count(warning), 0) << log.Text();
  s.DelSessionData();
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(log.Count(warning), 1) << log.Text();
}

// The last delete of a host's last session takes the host's server file
// and index with it, and only then: while another service of the host has
// its session, while anyone else has the host's lock open, or while the
// index still names a session, both stay (with the entry reset to 0).
TEST(SessionData, TheLastDeleteRemovesTheHostsFilesOnlyWhenNothingIsLeft) {
  struct Case {
    const char* name;
    bool other_service;    // a second service of the host stays bound
    bool lock_held;        // someone else has the host's lock open
    bool index_names_one;  // the index names a session no server entry does
  };
  const Case cases[] = {
      {"nothing left", false, false, false},
      {"another service's session", true, false, false},
      {"the host lock open elsewhere", false, true, false},
      {"an index entry left", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = test::UniqueName("lastout");
    const std::string server = test::ServerFilePath(host);
    const std::string index = test::IndexFilePath(host);
    platform::SyncHandle lock = nullptr;
    if (c.lock_held) {
      uint32_t error = 0;
      SmString name = HostLockName(host.c_str());
      lock = platform::CreateSemaphore(name.Text(), 1, 1, &error);
      ASSERT_NE(lock, nullptr);
    }
    SessionData other;
    if (c.other_service) {
      other.Bind(host.c_str(), "other");
      ASSERT_TRUE(other.IsConnected());
    }
    SessionData s;
    s.Bind(host.c_str(), "svc");
    ASSERT_TRUE(s.IsConnected());
    if (c.index_names_one) {
      ASSERT_TRUE(platform::WriteProfileString(
          kIndexSection, "12345", "5f3c9a01d2e4b678", index.c_str()));
    }
    s.DelSessionData();
    const bool kept = c.other_service || c.lock_held || c.index_names_one;
    EXPECT_EQ(test::FileExists(server), kept);
    EXPECT_EQ(test::FileExists(index), kept);
    if (kept) {
      EXPECT_EQ(test::SessionId(host, "svc"), "0");
    }
    // Once the rest is gone too, so are the files.
    platform::CloseSync(lock);
    if (c.index_names_one) {
      ASSERT_TRUE(platform::WriteProfileString(kIndexSection, "12345", nullptr,
                                               index.c_str()));
    }
    other.DelSessionData();
    s.Bind(host.c_str(), "svc");
    s.DelSessionData();
    EXPECT_TRUE(test::HostFilesGone(host));
  }
}

// A delete whose session file was removed from outside has no count to
// lower, but what still names the session goes as at any last delete: the
// server entry is reset and the index entry dropped, and with nothing else
// left of the host, its files go too.
TEST(SessionData, ADeleteAfterItsSessionFileWasRemovedClearsWhatNamesIt) {
  for (bool other_service : {false, true}) {
    SCOPED_TRACE(other_service ? "another service stays" : "nothing else");
    const std::string host = test::UniqueName("removedfile");
    SessionData other;
    if (other_service) other.Bind(host.c_str(), "other");
    SessionData s;
    s.Bind(host.c_str(), "svc");
    ASSERT_TRUE(s.IsConnected());
    const std::string id = std::to_string(s.session_id());
    ASSERT_EQ(std::remove(test::SessionFilePath(id).c_str()), 0);
    s.DelSessionData();
    if (other_service) {
      EXPECT_EQ(test::SessionId(host, "svc"), "0");
      EXPECT_EQ(test::ReadFile(test::IndexFilePath(host)).find(id + "="),
                std::string::npos);
      other.DelSessionData();
    }
    EXPECT_TRUE(test::HostFilesGone(host));
  }
}

// A server file too large for its kind: past its 16 MiB, a hole.
bool PlantDamagedServerFile(const std::string& path) {
  std::remove(path.c_str());
#if defined(_WIN32)
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok =
      std::fseek(f, 16L << 20, SEEK_SET) == 0 && std::fputc('\n', f) != EOF;
  return std::fclose(f) == 0 && ok;
#else
  return test::WriteFile(path, "") &&
         truncate(path.c_str(), off_t{4} << 30) == 0;
#endif
}

// A server file that the platform refuses as damaged is named in the log,
// once: by the first opener that removes it, and not again by the opener
// that later fails on another one at the same path. Both targets report it
// in the same words.
TEST(SessionData, ADamagedServerFileIsReportedOnceByItsPath) {
  test::Logging log;
  const std::string host = test::UniqueName("damaged");
  const std::string server = test::ServerFilePath(host);
  const std::string report =
      "Damaged file not read: " + server + " (File too large)";
  SessionData first;
  MakeSessionDirectory(first.directory());
  ASSERT_TRUE(PlantDamagedServerFile(server));
  first.Bind(host.c_str(), "svc");
  EXPECT_TRUE(first.IsConnected());
  EXPECT_EQ(log.Count(report), 1) << log.Text();
  ASSERT_TRUE(PlantDamagedServerFile(server));
  SessionData joining;
  joining.Bind(host.c_str(), "svc");
  EXPECT_FALSE(joining.IsConnected());
  joining.Connect();
  EXPECT_EQ(log.Count(report), 1) << log.Text();
  std::remove(server.c_str());
  first.DelSessionData();
}

// Takes a host lock the way a connect does and dies holding it.
ZR_CHILD_ROLE(die_holding_host_lock) {
  uint32_t error = 0;
  platform::SyncHandle lock =
      platform::CreateSemaphore(args.at(0).c_str(), 1, 1, &error);
  if (lock == nullptr || !WaitBounded(lock)) return 20;
  // Written only once the lock is held, so the parent can take the file's content as the signal.
  test::WriteFile(args.at(1), "held");
  // The role never returns and never releases the lock, so the process can end only by being
  // killed while holding it.
  for (;;) test::SleepMs(1000);
}

TEST(HostLock, AHolderThatDiedInsideAHoldNoLongerBlocksTheHost) {
  std::string name = test::UniqueName("deadholder");
  std::string ready = test::FreshDirectory("deadholder") + "/held";
  // Kept open here, so the lock outlives the holder (Windows would keep its
  // count with it).
  uint32_t error = 0;
  platform::SyncHandle mine =
      platform::CreateSemaphore(name.c_str(), 1, 1, &error);
  ASSERT_NE(mine, nullptr);
  test::Child holder =
      test::Child::Start("die_holding_host_lock", {name, ready});
  // Waits up to about 30 seconds (3000 rounds of 10 ms) for the child to report that it holds the
  // lock.
  for (int i = 0; i < 3000 && test::ReadFile(ready).empty(); ++i) {
    test::SleepMs(10);
  }
  ASSERT_EQ(test::ReadFile(ready), "held");
  // A zero timeout probes without blocking. It proves that the child really has the lock, so the
  // successful wait after the kill must come from recovering it.
  EXPECT_EQ(platform::Wait(mine, 0), platform::kWaitTimeout);
  holder.Kill();
  EXPECT_TRUE(WaitBounded(mine));
  EXPECT_TRUE(platform::ReleaseSemaphore(mine, 1, nullptr));
  // And the count is whole again: one holder at a time.
  EXPECT_TRUE(WaitBounded(mine));
  platform::ReleaseSemaphore(mine, 1, nullptr);
  platform::CloseSync(mine);
}

}  // namespace
}  // namespace zaridere
