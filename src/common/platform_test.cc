// SPDX-License-Identifier: MIT
// Holds both implementations of the seam to the contract in platform.h: the
// same program runs against the POSIX layer on Linux and against the Win32
// services under Wine. Where the contract lets the targets differ, the case
// says so; everything else must answer the same on both.
#include "common/platform.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/child.h"

namespace zaridere::platform {
namespace {

using test::FreshDirectory;
using test::UniqueName;

std::string Join(const std::string& dir, const std::string& name) {
  return dir + PathSeparator() + name;
}

// ---------------------------------------------------------------------------
// Profile files.

TEST(SeamFiles, ListFilesNamesRegularFilesOfTheSuffixOnly) {
  std::string dir = FreshDirectory("list");
  for (const char* name : {"1.svc", "2.svc", "a.svr", "svc", "x.svcx"}) {
    ASSERT_TRUE(CreateFileExclusive(Join(dir, name).c_str())) << name;
  }
  ASSERT_TRUE(MakeDirectory(Join(dir, "d.svc").c_str()));
  char* list = ListFiles(dir.c_str(), ".svc");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (const char* n = list; *n != '\0'; n += std::strlen(n) + 1) {
    names.push_back(n);
  }
  Free(list);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.svc", "2.svc"}));
  // A missing folder lists nothing.
  list = ListFiles(Join(dir, "missing").c_str(), ".svc");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], '\0');
  Free(list);
}

TEST(SeamProfile, MissingFilesAndExhaustedSizes) {
  std::string missing = Join(FreshDirectory("seam"), "none.ini");
  EXPECT_EQ(GetProfileInt("s", "k", 77, missing.c_str()), 77u);

  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(
      GetProfileString("s", "k", "dflt", buf, sizeof buf, missing.c_str()), 4u);
  EXPECT_STREQ(buf, "dflt");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetProfileString("s", "k", "dflt", buf, 0, missing.c_str()), 0u);
  EXPECT_EQ(buf[0], '#') << "size 0 leaves the buffer untouched";

  const char* keys[2] = {"k", "j"};
  char* values[2] = {nullptr, nullptr};
  uint32_t lengths[2] = {9, 9};
  EXPECT_TRUE(
      GetProfileStrings("s", keys, 2, values, lengths, missing.c_str()));
  EXPECT_EQ(values[0], nullptr);
  EXPECT_EQ(values[1], nullptr);
  EXPECT_EQ(lengths[0], 0u);
  EXPECT_FALSE(PathExists(missing.c_str())) << "reads create nothing";

  std::string file = Join(FreshDirectory("seam"), "p.ini");
  ASSERT_TRUE(WriteProfileString("s", "k", "abcdef", file.c_str()));
  struct Cut {
    uint32_t size;
    const char* text;
    uint32_t answer;
  };
  for (const Cut& c : {Cut{7, "abcdef", 6}, Cut{6, "abcde", 5}, Cut{2, "a", 1},
                       Cut{1, "", 0}}) {
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetProfileString("s", "k", "", buf, c.size, file.c_str()),
              c.answer)
        << c.size;
    EXPECT_STREQ(buf, c.text);
  }
  // GetProfileStrings delivers the whole value, whatever its length.
  std::string long_value(5000, 'v');
  ASSERT_TRUE(
      WriteProfileString("s", "long", long_value.c_str(), file.c_str()));
  const char* one[1] = {"long"};
  char* whole[1] = {nullptr};
  uint32_t whole_length[1] = {0};
  ASSERT_TRUE(
      GetProfileStrings("s", one, 1, whole, whole_length, file.c_str()));
  ASSERT_NE(whole[0], nullptr);
  EXPECT_EQ(whole_length[0], long_value.size());
  EXPECT_EQ(whole[0], long_value);
  Free(whole[0]);
}

TEST(SeamProfile, NullArguments) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "p.ini");
  ASSERT_TRUE(WriteProfileString("s", "k", "v", file.c_str()));

  EXPECT_FALSE(WriteProfileString(nullptr, "k", "v", file.c_str()));
  // A null value deletes the key, a null key the section.
  ASSERT_TRUE(WriteProfileString("s", "gone", "1", file.c_str()));
  EXPECT_TRUE(WriteProfileString("s", "gone", nullptr, file.c_str()));
  EXPECT_EQ(GetProfileInt("s", "gone", 5, file.c_str()), 5u);
  ASSERT_TRUE(WriteProfileString("t", "k", "1", file.c_str()));
  EXPECT_TRUE(WriteProfileString("t", nullptr, nullptr, file.c_str()));
  EXPECT_EQ(GetProfileInt("t", "k", 5, file.c_str()), 5u);

  // A null key among the keys is a missing key, not a listing of the
  // section. (Win32 holds to this since its wrapper stopped passing the
  // null key on to the service.)
  const char* keys[2] = {nullptr, "k"};
  char* values[2] = {nullptr, nullptr};
  uint32_t lengths[2] = {9, 9};
  ASSERT_TRUE(GetProfileStrings("s", keys, 2, values, lengths, file.c_str()));
  EXPECT_EQ(values[0], nullptr);
  EXPECT_EQ(lengths[0], 0u);
  ASSERT_NE(values[1], nullptr);
  EXPECT_STREQ(values[1], "v");
  Free(values[1]);

  // Single reads of a null section or key give the default, not a listing.
  char buf[64];
  EXPECT_EQ(GetProfileString("s", nullptr, "d", buf, sizeof buf, file.c_str()),
            1u);
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(GetProfileString(nullptr, "k", "d", buf, sizeof buf, file.c_str()),
            1u);
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(GetProfileInt("s", nullptr, 7, file.c_str()), 7u);
  EXPECT_EQ(GetProfileInt(nullptr, "k", 7, file.c_str()), 7u);

  // The length array may be null.
  const char* k[1] = {"k"};
  char* v[1] = {nullptr};
  ASSERT_TRUE(GetProfileStrings("s", k, 1, v, nullptr, file.c_str()));
  ASSERT_NE(v[0], nullptr);
  EXPECT_STREQ(v[0], "v");
  Free(v[0]);

  // A missing directory: nothing is written and nothing created.
  std::string lost = Join(Join(dir, "no_such_dir"), "x.ini");
  EXPECT_FALSE(WriteProfileString("s", "k", "v", lost.c_str()));
  EXPECT_FALSE(PathExists(Join(dir, "no_such_dir").c_str()));
}

TEST(SeamProfile, KeyListing) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "p.ini");
  auto list = [&](const char* section, const std::string& path) {
    char* keys = GetProfileKeys(section, path.c_str());
    if (keys == nullptr) return std::string("(null)");
    std::string all;
    for (const char* k = keys; *k != '\0'; k += std::strlen(k) + 1) {
      all.append(k).append("|");
    }
    Free(keys);
    return all;
  };
  EXPECT_EQ(list("s", file), "") << "a missing file";
  ASSERT_TRUE(WriteProfileString("s", "a", "1", file.c_str()));
  ASSERT_TRUE(WriteProfileString("t", "x", "1", file.c_str()));
  ASSERT_TRUE(WriteProfileString("S", "Bee", "2", file.c_str()));
  ASSERT_TRUE(WriteProfileString("s", "c", "3", file.c_str()));
  EXPECT_EQ(list("s", file), "a|Bee|c|");
  EXPECT_EQ(list("T", file), "x|");
  EXPECT_EQ(list("none", file), "");
  EXPECT_EQ(list(nullptr, file), "(null)");
}

TEST(SeamProfile, ValuesOfSeveralSectionsFromOneReading) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "p.ini");
  ASSERT_TRUE(WriteProfileString("a", "x", "1", file.c_str()));
  ASSERT_TRUE(WriteProfileString("b", "y", "\"22\"", file.c_str()));
  ASSERT_TRUE(WriteProfileString("a", "z", "333", file.c_str()));
  const ProfileKey keys[] = {{"a", "x"},   {"B", "Y"},     {"a", "z"},
                             {"a", "y"},   {nullptr, "x"}, {"a", nullptr},
                             {"none", "x"}};
  constexpr size_t kCount = sizeof keys / sizeof keys[0];
  char* values[kCount];
  uint32_t lengths[kCount];
  ASSERT_TRUE(GetProfileValues(keys, kCount, values, lengths, file.c_str()));
  const char* expected[kCount] = {"1",     "22",    "333",  nullptr,
                                  nullptr, nullptr, nullptr};
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    if (expected[i] == nullptr) {
      EXPECT_EQ(values[i], nullptr);
      EXPECT_EQ(lengths[i], 0u);
    } else {
      ASSERT_NE(values[i], nullptr);
      EXPECT_STREQ(values[i], expected[i]);
      EXPECT_EQ(lengths[i], std::strlen(expected[i]));
    }
    Free(values[i]);
  }
  // A missing file has no values.
  std::string lost = Join(dir, "missing.ini");
  ASSERT_TRUE(GetProfileValues(keys, 1, values, lengths, lost.c_str()));
  EXPECT_EQ(values[0], nullptr);
}

// A claim ends kept or taken back, and takes its file back through what it
// holds: on POSIX with no descriptor left to open.
TEST(SeamFiles, AClaimedFileIsKeptOrTakenBack) {
  std::string dir = FreshDirectory("claim");
  std::string kept = Join(dir, "1.svc");
  std::string taken = Join(dir, "2.svc");
  FileClaim a = ClaimFile(kept.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ClaimFile(kept.c_str()), nullptr) << "it exists now";
  KeepClaimedFile(a);
  EXPECT_TRUE(PathExists(kept.c_str()));
  FileClaim b = ClaimFile(taken.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(PathExists(taken.c_str()));
  EXPECT_EQ(test::ReadFile(taken), "");
#if !defined(_WIN32)
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  EXPECT_LT(dup(0), 0) << "no descriptor left";
  EXPECT_TRUE(RemoveClaimedFile(b));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
#else
  EXPECT_TRUE(RemoveClaimedFile(b));
#endif
  EXPECT_FALSE(PathExists(taken.c_str()));
  EXPECT_TRUE(PathExists(kept.c_str()));
  EXPECT_EQ(ClaimFile(Join(Join(dir, "no_such_dir"), "x.svc").c_str()),
            nullptr);
  KeepClaimedFile(nullptr);
  EXPECT_FALSE(RemoveClaimedFile(nullptr));
}

// Only empty regular files of the suffix are asked about, and only those
// allowed go: not one written, nor one made again, while it was judged.
TEST(SeamFiles, RemoveEmptyFilesRemovesOnlyTheEmptyFileItJudged) {
  std::string dir = FreshDirectory("empty");
  for (const char* name :
       {"go.svc", "stay.svc", "again.svc", "written.svc", "other.txt"}) {
    ASSERT_TRUE(CreateFileExclusive(Join(dir, name).c_str())) << name;
  }
  ASSERT_TRUE(test::WriteFile(Join(dir, "full.svc"), "x"));
  ASSERT_TRUE(MakeDirectory(Join(dir, "d.svc").c_str()));
  std::vector<std::string> asked;
  bool made_again = false;
  RemoveEmptyFiles(dir.c_str(), ".svc", [&](const char* name) {
    const std::string n = name;
    const std::string path = Join(dir, n);
    asked.push_back(n);
    if (n == "again.svc") {
      // Windows may keep the name until the judge lets the file go.
      made_again =
          RemoveFile(path.c_str()) && CreateFileExclusive(path.c_str());
    }
    if (n == "written.svc") test::WriteFile(path, "x");
    return n != "stay.svc";
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"again.svc", "go.svc", "stay.svc",
                                             "written.svc"}));
  EXPECT_FALSE(PathExists(Join(dir, "go.svc").c_str()));
  EXPECT_EQ(PathExists(Join(dir, "again.svc").c_str()), made_again);
  for (const char* name :
       {"stay.svc", "written.svc", "full.svc", "other.txt", "d.svc"}) {
    EXPECT_TRUE(PathExists(Join(dir, name).c_str())) << name;
  }
  RemoveEmptyFiles(Join(dir, "missing").c_str(), ".svc",
                   [](const char*) { return true; });
}

TEST(SeamFiles, CreateFileExclusiveAndRemoval) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "x.svc");
  EXPECT_FALSE(PathExists(file.c_str()));
  EXPECT_FALSE(RemoveFile(file.c_str())) << "a missing file";
  EXPECT_TRUE(CreateFileExclusive(file.c_str()));
  EXPECT_FALSE(CreateFileExclusive(file.c_str())) << "it exists now";
  EXPECT_TRUE(PathExists(file.c_str()));
  EXPECT_TRUE(RemoveFile(file.c_str()));
  EXPECT_FALSE(PathExists(file.c_str()));
  std::string lost = Join(Join(dir, "no_such_dir"), "x.svc");
  EXPECT_FALSE(CreateFileExclusive(lost.c_str()));

  std::string sub = Join(dir, "sub");
  EXPECT_TRUE(MakeDirectory(sub.c_str()));
  EXPECT_FALSE(MakeDirectory(sub.c_str())) << "it exists now";
  EXPECT_TRUE(PathExists(sub.c_str()));
  EXPECT_FALSE(MakeDirectory(Join(Join(dir, "no"), "deeper").c_str()));
}

// Several keys of one section in one call: each entry as WriteProfileString
// would write it, in order, a null value deleting its key.
TEST(SeamProfile, SeveralKeysInOneWrite) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "p.ini");
  ASSERT_TRUE(WriteProfileString("s", "gone", "1", file.c_str()));
  const ProfileEntry entries[] = {
      {"a", "1"}, {"b", "two"}, {"gone", nullptr}, {"a", "3"}};
  ASSERT_TRUE(WriteProfileStrings("s", entries, 4, file.c_str()));
  char buf[16];
  EXPECT_EQ(GetProfileString("s", "a", "", buf, sizeof buf, file.c_str()), 1u);
  EXPECT_STREQ(buf, "3") << "the later entry of a key wins";
  GetProfileString("s", "b", "", buf, sizeof buf, file.c_str());
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(GetProfileInt("s", "gone", 9, file.c_str()), 9u);

  EXPECT_FALSE(WriteProfileStrings(nullptr, entries, 1, file.c_str()));
  std::string lost = Join(Join(dir, "no_such_dir"), "x.ini");
  EXPECT_FALSE(WriteProfileStrings("s", entries, 2, lost.c_str()));
  EXPECT_FALSE(PathExists(Join(dir, "no_such_dir").c_str()));
#if !defined(_WIN32)
  // One refused entry refuses the batch: nothing of it is written.
  const ProfileEntry broken[] = {{"a", "new"}, {"b", "line\nbreak"}};
  EXPECT_FALSE(WriteProfileStrings("s", broken, 2, file.c_str()));
  GetProfileString("s", "a", "", buf, sizeof buf, file.c_str());
  EXPECT_STREQ(buf, "3");
#endif
  // POSIX replaces the file whole; Win32 rewrites it where it lies.
#if defined(_WIN32)
  EXPECT_TRUE(ProfileRewritesInPlace());
#else
  EXPECT_FALSE(ProfileRewritesInPlace());
#endif
}

// The compare-and-write the link count relies on: the entries land only
// when every expectation holds, as GetProfileValues reads the values.
TEST(SeamProfile, ConditionalWritesHappenOnlyWhenEveryExpectationHolds) {
  std::string dir = FreshDirectory("seam");
  std::string file = Join(dir, "p.ini");
  struct Case {
    const char* what;
    ProfileExpectation expected[2];
    size_t count;
    ConditionalWrite answer;
  };
  const Case cases[] = {
      {"no expectation", {}, 0, ConditionalWrite::kWritten},
      {"one that holds", {{"s", "count", "1"}}, 1, ConditionalWrite::kWritten},
      {"names compare without case",
       {{"S", "COUNT", "1"}},
       1,
       ConditionalWrite::kWritten},
      {"quotes and blanks are read away",
       {{"t", "quoted", "q"}},
       1,
       ConditionalWrite::kWritten},
      {"a missing key expected missing",
       {{"s", "none", nullptr}},
       1,
       ConditionalWrite::kWritten},
      {"two sections, both hold",
       {{"s", "count", "1"}, {"t", "tag", "x"}},
       2,
       ConditionalWrite::kWritten},
      {"another value", {{"s", "count", "2"}}, 1, ConditionalWrite::kChanged},
      {"a present key expected missing",
       {{"s", "count", nullptr}},
       1,
       ConditionalWrite::kChanged},
      {"a missing key expected present",
       {{"s", "none", "1"}},
       1,
       ConditionalWrite::kChanged},
      {"the second one fails",
       {{"s", "count", "1"}, {"t", "tag", "y"}},
       2,
       ConditionalWrite::kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RemoveFile(file.c_str()) || !PathExists(file.c_str()));
    ASSERT_TRUE(WriteProfileString("s", "count", "1", file.c_str()));
    ASSERT_TRUE(WriteProfileString("t", "tag", "x", file.c_str()));
    ASSERT_TRUE(WriteProfileString("t", "quoted", "\"q\"  ", file.c_str()));
    const ProfileEntry entries[] = {{"count", "7"}, {"new", "n"}};
    EXPECT_EQ(WriteProfileStringsIf(c.expected, c.count, "s", entries, 2,
                                    file.c_str()),
              c.answer);
    const bool written = c.answer == ConditionalWrite::kWritten;
    EXPECT_EQ(GetProfileInt("s", "count", 0, file.c_str()), written ? 7u : 1u);
    char buf[8];
    GetProfileString("s", "new", "-", buf, sizeof buf, file.c_str());
    EXPECT_STREQ(buf, written ? "n" : "-");
  }
  // A missing file is never created, whatever is expected.
  std::string lost = Join(dir, "missing.ini");
  const ProfileEntry entry{"count", "1"};
  const ProfileExpectation none{"s", "count", nullptr};
  EXPECT_EQ(WriteProfileStringsIf(nullptr, 0, "s", &entry, 1, lost.c_str()),
            ConditionalWrite::kChanged);
  EXPECT_EQ(WriteProfileStringsIf(&none, 1, "s", &entry, 1, lost.c_str()),
            ConditionalWrite::kChanged);
  EXPECT_FALSE(PathExists(lost.c_str()));
  // What WriteProfileStrings refuses fails here too.
  EXPECT_EQ(WriteProfileStringsIf(nullptr, 0, nullptr, &entry, 1, file.c_str()),
            ConditionalWrite::kFailed);
}

// The log is appended to a disk file only: a device, or a pipe that nobody
// may ever read, is refused at once instead of taking (or holding) a line.
TEST(SeamFiles, TheLogGoesToADiskFileOnly) {
  std::string dir = FreshDirectory("seam");
  std::string log = Join(dir, "raver.log");
  EXPECT_TRUE(AppendText(log.c_str(), "first\n"));
  EXPECT_TRUE(AppendText(log.c_str(), "second\n"));
  std::string text = test::ReadFile(log);
  EXPECT_NE(text.find("first"), std::string::npos) << text;
  EXPECT_GT(text.find("second"), text.find("first")) << text;
#if defined(_WIN32)
  // A device: the null device takes every line and keeps none.
  EXPECT_FALSE(AppendText("NUL", "line\n"));
#else
  EXPECT_FALSE(AppendText("/dev/null", "line\n"));
  std::string fifo = Join(dir, "fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(AppendText(fifo.c_str(), "line\n"));
#endif
}

// ---------------------------------------------------------------------------
// Session holders.

// Holds are counted per id in a process; a probe sees the calling process's
// own holds too, and answers "unknown" without a matching epoch.
TEST(SeamHolders, HoldsAreCountedAndProbesNeedTheirEpoch) {
  std::string dir = FreshDirectory("holders");
  EXPECT_EQ(HoldSession(dir.c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(HoldSession(Join(dir, "missing").c_str(), 7, nullptr), nullptr);
  uint64_t epoch = 0;
  SessionHold a = HoldSession(dir.c_str(), 7, &epoch);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(epoch, 0u);
  // What a session that recorded no epoch is asked with: the record's own.
  EXPECT_EQ(CurrentHoldersEpoch(dir.c_str()), epoch);
  EXPECT_EQ(CurrentHoldersEpoch(Join(dir, "missing").c_str()), 0u);
  uint64_t again = 0;
  SessionHold b = HoldSession(dir.c_str(), 7, &again);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(again, epoch);
  SessionHold other = HoldSession(dir.c_str(), 8, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 7, epoch), SessionHolders::kLive);
  ReleaseSessionHold(a);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 7, epoch), SessionHolders::kLive)
      << "one hold of 7 is left";
  ReleaseSessionHold(b);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 7, epoch), SessionHolders::kNone);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 8, epoch), SessionHolders::kLive);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 7, 0), SessionHolders::kUnknown);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 7, epoch + 1),
            SessionHolders::kUnknown);
  EXPECT_EQ(ProbeSessionHolders(Join(dir, "missing").c_str(), 7, epoch),
            SessionHolders::kUnknown);
  ReleaseSessionHold(other);
  ReleaseSessionHold(nullptr);
  EXPECT_EQ(ProbeSessionHolders(dir.c_str(), 8, epoch), SessionHolders::kNone);
}

// ---------------------------------------------------------------------------
// Semaphores and mutexes.

struct Closer {
  void operator()(SyncObject* h) const { CloseSync(h); }
};
using Handle = std::unique_ptr<SyncObject, Closer>;

TEST(SeamSync, CreateOpenAndNames) {
  std::string name = UniqueName("seam_sem");
  uint32_t error = 1;
  Handle a(CreateSemaphore(name.c_str(), 1, 1, &error));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  // The second opener's counts are ignored.
  Handle b(CreateSemaphore(name.c_str(), 0, 5, &error));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(error, kErrorAlreadyExists);

  // One name space for both kinds.
  error = 0;
  EXPECT_EQ(Handle(CreateMutex(name.c_str(), &error)), nullptr);
  EXPECT_EQ(error, kErrorInvalidHandle);

  // Null and empty names make private objects.
  Handle p(CreateSemaphore(nullptr, 1, 1, &error));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  Handle q(CreateSemaphore("", 0, 1, &error));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(Wait(p.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(q.get(), 0), kWaitTimeout) << "q is not p";

  struct Counts {
    int32_t initial, maximum;
  };
  for (Counts c : {Counts{-1, 1}, Counts{2, 1}, Counts{0, 0}, Counts{0, -3}}) {
    error = 0;
    EXPECT_EQ(Handle(CreateSemaphore(UniqueName("seam_bad").c_str(), c.initial,
                                     c.maximum, &error)),
              nullptr)
        << c.initial << "/" << c.maximum;
    EXPECT_EQ(error, kErrorInvalidParameter);
  }

  // The longest name both targets take, and longer ones.
  std::string longest = UniqueName("seam_");
  longest.resize(kLongestSyncName, 'n');
  Handle l(CreateSemaphore(longest.c_str(), 1, 1, &error));
  EXPECT_NE(l, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  for (size_t length : {kLongestSyncName + 1, size_t{1000}}) {
    std::string too_long(length, 'n');
    error = 0;
    EXPECT_EQ(Handle(CreateSemaphore(too_long.c_str(), 1, 1, &error)), nullptr);
    EXPECT_EQ(error, kErrorFilenameTooLong) << length;
  }
  // Wine takes one character more for a mutex than for a semaphore.
  error = 0;
  EXPECT_EQ(Handle(CreateMutex(std::string(1000, 'n').c_str(), &error)),
            nullptr);
  EXPECT_EQ(error, kErrorFilenameTooLong);
}

TEST(SeamSync, CountsReleasesAndNullHandles) {
  uint32_t error = 1;
  Handle s(CreateSemaphore(UniqueName("seam_cnt").c_str(), 1, 1, &error));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Wait(s.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(s.get(), 0), kWaitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(s.get(), 0, &error)) << "a count of 0";
  EXPECT_EQ(Wait(s.get(), 0), kWaitTimeout) << "gave nothing back";
  EXPECT_TRUE(ReleaseSemaphore(s.get(), 1, &error));
  error = 0;
  EXPECT_FALSE(ReleaseSemaphore(s.get(), 1, &error)) << "past the maximum";
  EXPECT_EQ(error, kErrorTooManyPosts);
  EXPECT_FALSE(ReleaseSemaphore(s.get(), 1, nullptr));
  // The failed releases left the one count there was.
  EXPECT_EQ(Wait(s.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(s.get(), 0), kWaitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(s.get(), 1, nullptr));

  EXPECT_EQ(Wait(nullptr, 0), kWaitFailed);
  error = 0;
  EXPECT_FALSE(ReleaseSemaphore(nullptr, 1, &error));
  EXPECT_EQ(error, kErrorInvalidHandle);
  EXPECT_FALSE(ReleaseMutex(nullptr));
  CloseSync(nullptr);

  Handle m(CreateMutex(UniqueName("seam_mtx").c_str(), &error));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  error = 0;
  EXPECT_FALSE(ReleaseSemaphore(m.get(), 1, &error)) << "a mutex";
  EXPECT_EQ(error, kErrorInvalidHandle);
  EXPECT_FALSE(ReleaseMutex(m.get())) << "not owned";
  // Ownership is recursive: two waits need two releases.
  EXPECT_EQ(Wait(m.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(m.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_FALSE(ReleaseMutex(m.get()));
}

// ---------------------------------------------------------------------------
// Registry.

struct KeyCloser {
  void operator()(RegistryKeyObject* k) const { RegistryCloseKey(k); }
};
using Key = std::unique_ptr<RegistryKeyObject, KeyCloser>;

Key OpenTestKey() {
  std::string path = "Software\\Vuvezored\\Seam Test\\" + UniqueName("k");
  RegistryKey key = nullptr;
  EXPECT_EQ(RegistryCreateKey(path.c_str(), &key), kErrorSuccess);
  return Key(key);
}

// Opening only finds a key: a missing one (or one below a missing parent)
// is not made, and one that is there is the same key as created.
TEST(SeamRegistry, OpenKeyOpensOnlyAKeyThatIsThere) {
  const std::string path =
      "Software\\Vuvezored\\Seam Test\\" + UniqueName("open");
  RegistryKey key = reinterpret_cast<RegistryKey>(&key);
  EXPECT_EQ(RegistryOpenKey(path.c_str(), &key), kErrorFileNotFound);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegistryOpenKey((path + "\\below").c_str(), &key),
            kErrorFileNotFound);
  EXPECT_EQ(RegistryOpenKey(path.c_str(), &key), kErrorFileNotFound)
      << "nothing was made by asking";
  EXPECT_EQ(RegistryOpenKey(nullptr, &key), kErrorInvalidParameter);
  EXPECT_EQ(RegistryOpenKey(path.c_str(), nullptr), kErrorInvalidParameter);

  RegistryKey made = nullptr;
  ASSERT_EQ(RegistryCreateKey(path.c_str(), &made), kErrorSuccess);
  Key created(made);
  const uint8_t bytes[2] = {7, 8};
  ASSERT_EQ(RegistrySetValue(created.get(), "v", kRegSz, bytes, 2),
            kErrorSuccess);
  ASSERT_EQ(RegistryOpenKey(path.c_str(), &key), kErrorSuccess);
  Key opened(key);
  uint8_t data[2] = {};
  uint32_t size = 2;
  EXPECT_EQ(RegistryQueryValue(opened.get(), "v", nullptr, data, &size),
            kErrorSuccess);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[1], 8);
}

TEST(SeamRegistry, NullArguments) {
  RegistryKey key = reinterpret_cast<RegistryKey>(&key);
  EXPECT_EQ(RegistryCreateKey(nullptr, &key), kErrorInvalidParameter);
  EXPECT_EQ(key, nullptr) << "*key is null on failure";
  EXPECT_EQ(RegistryCreateKey("Software\\Vuvezored", nullptr),
            kErrorInvalidParameter);
  RegistryCloseKey(nullptr);

  const uint8_t bytes[3] = {1, 2, 3};
  uint32_t type = 0;
  uint32_t size = 3;
  uint8_t data[3] = {};
  EXPECT_EQ(RegistryQueryValue(nullptr, "v", &type, data, &size),
            kErrorInvalidHandle);
  EXPECT_EQ(RegistrySetValue(nullptr, "v", 3, bytes, 3), kErrorInvalidHandle);

  Key k = OpenTestKey();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(RegistrySetValue(k.get(), "v", 3, nullptr, 3),
            kErrorInvalidParameter);
  ASSERT_EQ(RegistrySetValue(k.get(), "v", 3, bytes, 3), kErrorSuccess);
  // Type only; size only; neither.
  type = 0;
  EXPECT_EQ(RegistryQueryValue(k.get(), "v", &type, nullptr, nullptr),
            kErrorSuccess);
  EXPECT_EQ(type, 3u);
  size = 0;
  EXPECT_EQ(RegistryQueryValue(k.get(), "v", nullptr, nullptr, &size),
            kErrorSuccess);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(RegistryQueryValue(k.get(), "v", nullptr, nullptr, nullptr),
            kErrorSuccess);
  // Data without a size is refused.
  EXPECT_EQ(RegistryQueryValue(k.get(), "v", &type, data, nullptr),
            kErrorInvalidParameter);
  // Data and size without a type.
  size = 3;
  EXPECT_EQ(RegistryQueryValue(k.get(), "v", nullptr, data, &size),
            kErrorSuccess);
  EXPECT_EQ(std::memcmp(data, bytes, 3), 0);

  // A null value name is the default value, as the empty name is.
  const uint8_t dword[4] = {7, 0, 0, 0};
  ASSERT_EQ(RegistrySetValue(k.get(), nullptr, kRegDword, dword, 4),
            kErrorSuccess);
  uint8_t got[4] = {};
  size = 4;
  type = 0;
  EXPECT_EQ(RegistryQueryValue(k.get(), "", &type, got, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(std::memcmp(got, dword, 4), 0);

  // Null data of size 0 stores an empty value.
  ASSERT_EQ(RegistrySetValue(k.get(), "empty", 3, nullptr, 0), kErrorSuccess);
  size = 9;
  EXPECT_EQ(RegistryQueryValue(k.get(), "empty", nullptr, nullptr, &size),
            kErrorSuccess);
  EXPECT_EQ(size, 0u);
}

TEST(SeamRegistry, MissingValuesAndExhaustedSizes) {
  Key k = OpenTestKey();
  ASSERT_NE(k, nullptr);
  uint32_t type = 99;
  uint32_t size = 4;
  uint8_t data[4] = {9, 9, 9, 9};
  EXPECT_EQ(RegistryQueryValue(k.get(), "missing", &type, data, &size),
            kErrorFileNotFound);
  EXPECT_EQ(type, 99u) << "nothing is written";
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data[0], 9);

  const uint8_t text[6] = {'h', 'e', 'l', 'l', 'o', 0};
  ASSERT_EQ(RegistrySetValue(k.get(), "text", kRegSz, text, 6), kErrorSuccess);
  for (uint32_t capacity : {0u, 1u, 5u}) {
    uint8_t small[6] = {9, 9, 9, 9, 9, 9};
    type = 99;
    size = capacity;
    EXPECT_EQ(RegistryQueryValue(k.get(), "text", &type, small, &size),
              kErrorMoreData)
        << capacity;
    EXPECT_EQ(size, 6u) << "the size needed";
    EXPECT_EQ(type, kRegSz);
    for (uint8_t b : small) EXPECT_EQ(b, 9) << "data is untouched";
  }
  uint8_t exact[6] = {};
  size = 6;
  EXPECT_EQ(RegistryQueryValue(k.get(), "text", &type, exact, &size),
            kErrorSuccess);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(exact, text, 6), 0);
}

TEST(SeamRegistry, LocationTextsStayValid) {
  const char* first = RegistryLocation();
  ASSERT_NE(first, nullptr);
  std::string copy = first;
  EXPECT_FALSE(copy.empty());
  for (int i = 0; i < 3; ++i) RegistryLocation();
  EXPECT_EQ(copy, first) << "an earlier answer is still intact";
  const char* log = DefaultLogFile();
  ASSERT_NE(log, nullptr);
  std::string log_copy = log;
  DefaultLogFile();
  EXPECT_EQ(log_copy, log);
}

// ---------------------------------------------------------------------------
// Folders and names.

TEST(SeamFolders, ExhaustedSizes) {
  char buf[1024];
  uint32_t n = WindowsDirectory(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::strlen(buf), n);
  EXPECT_TRUE(PathExists(buf));
  std::string whole = buf;
  // One byte short of the terminator: nothing fits, nothing is cut.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(WindowsDirectory(buf, n), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(WindowsDirectory(nullptr, 0), 0u);
  EXPECT_EQ(WindowsDirectory(buf, n + 1), n);
  EXPECT_EQ(whole, buf);

  // POSIX has no roaming folder; Win32 has one, and a cut one would name
  // another folder.
  std::memset(buf, '#', sizeof buf);
  if (AppDataFolder(buf, sizeof buf)) {
    size_t length = std::strlen(buf);
    EXPECT_TRUE(PathExists(buf));
    std::memset(buf, '#', sizeof buf);
    EXPECT_FALSE(AppDataFolder(buf, static_cast<uint32_t>(length)));
  }
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(AppDataFolder(buf, 1));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(AppDataFolder(nullptr, 0));
}

TEST(SeamFolders, FoldedNamesMeetExactlyWhenTheirFilesDo) {
  // FoldNameCase must agree with the file system: two names fold to one
  // text exactly when they reach one file. The high bytes are letter pairs
  // of code page 1252 (and other letters elsewhere); whatever the code
  // page, the rule must hold.
  const char* const names[] = {
      "host",      "HOST",      "Host",      "h\xC0",    "h\xE0",
      "\xC9t\xE9", "\xE9T\xC9", "\xE9t\xE9", "\x8A\x9F", "\x9A\xFF",
      "\xB5",      "\xDF",      "ss",        "h%41",     "h%61"};
  // A byte string that is no valid text in the process's code page (a
  // lone lead byte of a double-byte code page) names no file of its own;
  // such names are left out.
  std::vector<std::string> usable;
  std::string probe = FreshDirectory("fold");
  for (const char* name : names) {
    std::string path = Join(probe, name);
    if (!PathExists(path.c_str()) && CreateFileExclusive(path.c_str())) {
      usable.push_back(name);
      RemoveFile(path.c_str());
    }
  }
  EXPECT_GE(usable.size(), 3u);
  for (const std::string& a : usable) {
    std::string dir = FreshDirectory("fold");
    ASSERT_TRUE(CreateFileExclusive(Join(dir, a).c_str())) << a;
    std::string fa = a;
    FoldNameCase(fa.data());
    EXPECT_EQ(fa.size(), a.size());
    for (const std::string& b : usable) {
      std::string fb = b;
      FoldNameCase(fb.data());
      bool same_file = PathExists(Join(dir, b).c_str());
      EXPECT_EQ(fa == fb, same_file) << a << " / " << b;
    }
    RemoveFile(Join(dir, a).c_str());
  }
  // Lower-case ASCII stays as it is; null does nothing.
  std::string plain = "host.example-1_%2f";
  FoldNameCase(plain.data());
  EXPECT_EQ(plain, "host.example-1_%2f");
  FoldNameCase(nullptr);
}

TEST(SeamFolders, CarriedTextComesBackFromTheFileSystemAsItWent) {
  // A name that CarriedCharLength reads as whole characters reaches the
  // system and comes back byte for byte; ASCII is one byte a character.
  EXPECT_EQ(CarriedCharLength("a\x81", 2), 1u);
  EXPECT_EQ(CarriedCharLength("\x81", 0), 0u);
  const char* const names[] = {"plain",    "\x81",         "\xB0\xA1",
                               "\x81\x40", "\xE9\xFF\x81", "\x87\x90",
                               "\x80",     "\xFF",         "caf\xE9"};
  const std::string dir = FreshDirectory("carried");
  size_t whole = 0;
  for (const char* name : names) {
    const size_t size = std::strlen(name);
    bool carried = true;
    for (size_t i = 0; i < size && carried;) {
      const size_t n = CarriedCharLength(name + i, size - i);
      EXPECT_LE(n, size - i) << name;
      carried = n > 0;
      i += n;
    }
    if (!carried) continue;
    ++whole;
    const std::string file = std::string(name) + ".t";
    ASSERT_TRUE(CreateFileExclusive(Join(dir, file).c_str())) << name;
    char* list = ListFiles(dir.c_str(), ".t");
    ASSERT_NE(list, nullptr);
    bool found = false;
    for (const char* f = list; *f != '\0'; f += std::strlen(f) + 1) {
      found = found || file == f;
    }
    Free(list);
    EXPECT_TRUE(found) << name;
    RemoveFile(Join(dir, file).c_str());
  }
  EXPECT_GE(whole, 2u);
}

// ---------------------------------------------------------------------------
// Heap, clock and process.

TEST(SeamSystem, HeapBlocksAreZeroFilledAndSizeZeroIsABlock) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(Alloc(size));
    ASSERT_NE(block, nullptr);
    const size_t usable = size == 0 ? 1 : size;
    EXPECT_EQ(std::count(block, block + usable, 0), static_cast<long>(usable));
    std::memset(block, 0xAB, usable);
    Free(block);
  }
  Free(nullptr);
}

TEST(SeamSystem, ClockAndCalendarAgreeWithTheCRuntime) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = Now();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Local fields, as the C runtime breaks the same moment down.
  for (int64_t t : {now, int64_t{86400 * 365}, int64_t{1700000000}}) {
    SCOPED_TRACE(t);
    CalendarTime c{};
    ASSERT_TRUE(LocalCalendar(t, &c));
    time_t tt = static_cast<time_t>(t);
    const std::tm* tm = std::localtime(&tt);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(c.year, tm->tm_year);
    EXPECT_EQ(c.month, tm->tm_mon);
    EXPECT_EQ(c.day, tm->tm_mday);
    EXPECT_EQ(c.hour, tm->tm_hour);
    EXPECT_EQ(c.minute, tm->tm_min);
    EXPECT_EQ(c.second, tm->tm_sec);
  }
}

TEST(SeamSystem, ProcessIdentityAndVersion) {
#if defined(_WIN32)
  EXPECT_EQ(ProcessId(), static_cast<uint32_t>(_getpid()));
#else
  EXPECT_EQ(ProcessId(), static_cast<uint32_t>(getpid()));
#endif
  EXPECT_FALSE(IsForkedChild());
#if !defined(_WIN32)
  // A forked child is told apart, and knows its own id.
  const uint32_t parent = ProcessId();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = IsForkedChild() && ProcessId() != parent &&
                    ProcessId() == static_cast<uint32_t>(getpid());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif

  for (bool extended : {false, true}) {
    uint32_t id = 99;
    uint32_t major = 0;
    ASSERT_TRUE(QueryOsVersion(extended, &id, &major)) << extended;
#if defined(_WIN32)
    EXPECT_EQ(id, 2u) << "the NT family";
#else
    EXPECT_EQ(id, 0u);
#endif
    EXPECT_GT(major, 0u);
  }
#if defined(_WIN32)
  EXPECT_EQ(LongestFileName(), 0u);
#else
  EXPECT_EQ(LongestFileName(), 255u);
#endif
}

TEST(SeamSystem, ErrorTextsAreFreshBlocks) {
  for (uint32_t code : {kErrorFileNotFound, kErrorAccessDenied,
                        kErrorNotEnoughMemory, kErrorAlreadyExists}) {
    SCOPED_TRACE(code);
    char* text = SystemErrorText(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    Free(text);
  }
  // A code with no text may answer null; any text answered is released the
  // same way.
  Free(SystemErrorText(0x2FFFFFFFu));
}

// What WindowsDirectoryPath names is what WindowsDirectory makes; only the
// latter creates it.
TEST(SeamFolders, ThePathOnlyAsksAndNamesTheSameFolder) {
  char made[1024];
  const uint32_t n = WindowsDirectory(made, sizeof made);
  ASSERT_GT(n, 0u);
  char asked[1024];
  std::memset(asked, '#', sizeof asked);
  EXPECT_EQ(WindowsDirectoryPath(asked, sizeof asked), n);
  EXPECT_STREQ(asked, made);
  std::memset(asked, '#', sizeof asked);
  EXPECT_EQ(WindowsDirectoryPath(asked, n), 0u);
  EXPECT_STREQ(asked, "");
  EXPECT_EQ(WindowsDirectoryPath(nullptr, 0), 0u);
}

#if !defined(_WIN32)
// Win32 shows the message in a modal box, which no test can answer; POSIX
// writes one line on standard error, in the user's code set, and goes on.
ZR_CHILD_ROLE(show_message) {
  setenv("LC_ALL", "C.UTF-8", 1);
  if (std::freopen(args.at(0).c_str(), "w", stderr) == nullptr) return 20;
  ShowMessage("two\nlines", "Caption", 0, nullptr);
  ShowMessage(nullptr, nullptr, 0, nullptr);
  ShowMessage("\xBA\xB8\xBE\xC8", "", 0, nullptr);  // code page 949
  // The detail follows unconverted, after a blank.
  ShowMessage("\xBA\xB8 ", "Caption", 0, "/a\xEB b: why\n (E)");
  ShowMessage("text", nullptr, 0, "/p: why (E)");
  WriteDiagnosticLine("one\nline\r");
  std::fflush(stderr);
  return 0;
}

TEST(SeamSystem, MessagesAreOneLineOnStandardError) {
  std::string err = Join(FreshDirectory("seam"), "stderr");
  test::Child child = test::Child::Start("show_message", {err});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(test::ReadFile(err),
            "Caption: two lines\n\n\xEB\xB3\xB4\xEC\x95\x88\n"
            "Caption: \xEB\xB3\xB4 /a\xEB b: why  (E)\n"
            "text /p: why (E)\n"
            "one line \n");
}
#endif

// A system code's text and name, for the lines that tell why a call
// failed: both cut to fit and terminated, a code without a name named by
// its number.
TEST(SeamSystem, SystemCodesHaveATextAndAName) {
#if defined(_WIN32)
  const uint32_t denied = 5;
  const char* denied_name = "ERROR_ACCESS_DENIED";
#else
  const uint32_t denied = 13;  // EACCES
  const char* denied_name = "EACCES";
#endif
  char text[256];
  char name[64];
  DescribeSystemCode(denied, text, sizeof text, name, sizeof name);
  EXPECT_STREQ(name, denied_name);
  const size_t n = std::strlen(text);
  ASSERT_GT(n, 0u);
  // One line, without the full stop the Win32 texts end in.
  EXPECT_EQ(std::strpbrk(text, "\r\n"), nullptr) << text;
  EXPECT_NE(text[n - 1], '.') << text;
#if !defined(_WIN32)
  EXPECT_STREQ(text, "Permission denied");
#endif
  DescribeSystemCode(123456789, text, sizeof text, name, sizeof name);
  EXPECT_STREQ(name, "error 123456789");
  char small_text[5];
  char small_name[3];
  DescribeSystemCode(denied, small_text, sizeof small_text, small_name,
                     sizeof small_name);
  EXPECT_EQ(std::strlen(small_text), 4u);
  EXPECT_EQ(std::string(small_name), std::string(denied_name, 2));
}

// ---------------------------------------------------------------------------
// The table.

// Answers its own clock and passes everything else on.
class FixedClock final : public ServicesWrapper {
 public:
  FixedClock(Services* target, int64_t now)
      : ServicesWrapper(target), now_(now) {}
  int64_t Now() override { return now_; }

 private:
  int64_t now_;
};

// Wrappers stack, each call goes to the one in use, and putting back the
// platform's own (null) undoes them all.
TEST(SeamTable, WrappersStackAndNullPutsThePlatformsOwnBack) {
  Services* own = &CurrentServices();
  const char separator = PathSeparator();
  FixedClock first(own, 100);
  EXPECT_EQ(InstallServices(&first), own);
  EXPECT_EQ(Now(), 100);
  FixedClock second(&first, 200);
  EXPECT_EQ(InstallServices(&second), &first);
  EXPECT_EQ(Now(), 200);
  EXPECT_EQ(PathSeparator(), separator);
  EXPECT_EQ(InstallServices(&first), &second);
  EXPECT_EQ(Now(), 100);
  EXPECT_EQ(InstallServices(nullptr), &first);
  EXPECT_EQ(&CurrentServices(), own);
  EXPECT_NE(Now(), 100);
}

}  // namespace
}  // namespace zaridere::platform
