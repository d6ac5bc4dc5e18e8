// SPDX-License-Identifier: MIT
// Named semaphores and the named mutex, across threads and real processes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "platform/posix/folders.h"
#include "platform/posix/lock_file.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using test::Child;
using test::FreshDirectory;
using test::SleepMs;
using test::TimeoutMultiplier;
using test::UniqueName;

struct Closer {
  void operator()(SyncObject* h) const { CloseSync(h); }
};
using Handle = std::unique_ptr<SyncObject, Closer>;

Handle Semaphore(const std::string& name, int32_t initial, int32_t maximum,
                 uint32_t* error) {
  return Handle(CreateSemaphore(name.c_str(), initial, maximum, error));
}

Handle Mutex(const std::string& name, uint32_t* error) {
  return Handle(CreateMutex(name.c_str(), error));
}

std::string LocksDir() {
  std::string dir;
  EXPECT_EQ(folders::LocksFolder(&dir), kErrorSuccess);
  return dir;
}

std::string LockPath(const std::string& name) {
  std::string file;
  EXPECT_TRUE(lock_file::FileNameFor(name.data(), name.size(), &file));
  return LocksDir() + "/" + file;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Exit codes of the waiting child: the wait's answer, plus kCreated when the
// child's handle created the object.
enum WaitExit {
  kExitObject0 = 0,
  kExitTimeout = 1,
  kExitAbandoned = 2,
  kExitFailed = 3,
  kExitNoHandle = 4,
  kCreated = 10,
};

int WaitExitFor(uint32_t result) {
  switch (result) {
    case kWaitObject0:
      return kExitObject0;
    case kWaitTimeout:
      return kExitTimeout;
    case kWaitAbandoned:
      return kExitAbandoned;
    default:
      return kExitFailed;
  }
}

Handle OpenKind(const std::string& kind, const std::string& name,
                uint32_t* error) {
  return kind == "mutex" ? Mutex(name, error) : Semaphore(name, 1, 1, error);
}

// args: kind, name, ms. Opens the object and waits once.
ZR_CHILD_ROLE(sync_wait) {
  uint32_t error = 0;
  Handle h = OpenKind(args[0], args[1], &error);
  if (h == nullptr) return kExitNoHandle;
  uint32_t ms = static_cast<uint32_t>(std::stoul(args[2]));
  return WaitExitFor(Wait(h.get(), ms)) + (error == 0 ? kCreated : 0);
}

// args: kind, name, ready file. Takes the object, says so, and keeps it
// until killed.
ZR_CHILD_ROLE(sync_hold) {
  uint32_t error = 0;
  Handle h = OpenKind(args[0], args[1], &error);
  if (h == nullptr) return kExitNoHandle;
  uint32_t r = Wait(h.get(), kInfinite);
  if (r != kWaitObject0) return WaitExitFor(r);
  test::WriteFile(args[2], "held");
  for (;;) pause();
}

// args: name, file, tag. Takes the semaphore with a timed wait, as the
// library does, appends its tag to the file and gives the count back.
ZR_CHILD_ROLE(sync_take_in_turn) {
  uint32_t error = 0;
  Handle h = OpenKind("sem", args[0], &error);
  if (h == nullptr) return kExitNoHandle;
  test::WriteFile(args[1] + "." + args[2], "waiting");
  uint32_t r = Wait(h.get(), 20000);
  if (r != kWaitObject0) return WaitExitFor(r);
  test::WriteFile(args[1], test::ReadFile(args[1]) + args[2]);
  return ReleaseSemaphore(h.get(), 1, nullptr) ? 0 : kExitFailed;
}

// args: kind, name. Takes the mutex and gives it back before exiting.
ZR_CHILD_ROLE(sync_take_and_release) {
  uint32_t error = 0;
  Handle h = OpenKind(args[0], args[1], &error);
  if (h == nullptr) return kExitNoHandle;
  uint32_t r = Wait(h.get(), kInfinite);
  if (r != kWaitObject0) return WaitExitFor(r);
  bool ok = args[0] == "mutex" ? ReleaseMutex(h.get())
                               : ReleaseSemaphore(h.get(), 1, nullptr);
  return ok ? 0 : kExitFailed;
}

bool WaitForFile(const std::string& path) {
  long long deadline = test::MonotonicMs() + 20000LL * TimeoutMultiplier();
  while (!PathExists(path.c_str())) {
    if (test::MonotonicMs() > deadline) return false;
    SleepMs(1);
  }
  return true;
}

int ReadCounter(int fd) {
  int value = 0;
  if (pread(fd, &value, sizeof value, 0) != sizeof value) return 0;
  return value;
}

bool WriteCounter(int fd, int value) {
  return pwrite(fd, &value, sizeof value, 0) == sizeof value;
}

// args: name, counter file, iterations, mode. Adds one to the counter in
// the file per iteration under the semaphore. Modes: "keep" one handle and
// infinite waits; "timed" one handle and 3 ms waits, retried; "churn" a
// handle of its own for every increment, so that files are removed and
// created again while others hold the count.
ZR_CHILD_ROLE(sync_count) {
  const std::string& name = args[0];
  int fd = open(args[1].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 20;
  int iterations = std::stoi(args[2]);
  const std::string& mode = args[3];
  uint32_t error = 0;
  Handle kept;
  if (mode != "churn") kept = Semaphore(name, 1, 1, &error);
  int code = 0;
  for (int i = 0; i < iterations && code == 0; ++i) {
    Handle fresh;
    if (mode == "churn") fresh = Semaphore(name, 1, 1, &error);
    SyncObject* h = mode == "churn" ? fresh.get() : kept.get();
    if (h == nullptr) {
      code = 21;
      break;
    }
    uint32_t r = kWaitTimeout;
    if (mode == "timed") {
      while ((r = Wait(h, 3)) == kWaitTimeout) {
      }
    } else {
      r = Wait(h, kInfinite);
    }
    if (r != kWaitObject0) {
      code = 22;
      break;
    }
    if (!WriteCounter(fd, ReadCounter(fd) + 1)) code = 23;
    if (!ReleaseSemaphore(h, 1, nullptr)) code = 24;
  }
  close(fd);
  return code;
}

// args: name, counter file, iterations, seed. Each iteration opens the
// semaphore (initial 0, maximum 1), adds itself to a count of open handles
// kept in the file, and takes itself off again before closing. A handle
// that created the object must find the count 0: no other handle was open.
// Exits with the number of violations (at most 99), or 100 + the number of
// creations when there were none.
ZR_CHILD_ROLE(sync_first_opener) {
  const std::string& name = args[0];
  int fd = open(args[1].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 99;
  int iterations = std::stoi(args[2]);
  std::minstd_rand random(static_cast<unsigned>(std::stoul(args[3])));
  int violations = 0;
  int creations = 0;
  for (int i = 0; i < iterations; ++i) {
    uint32_t error = 0;
    Handle h = Semaphore(name, 0, 1, &error);
    if (h == nullptr) return 99;
    if (error == kErrorSuccess) {
      ++creations;
      // The creator holds the count from creation; nobody may be open.
      if (ReadCounter(fd) != 0) ++violations;
    } else if (error != kErrorAlreadyExists ||
               Wait(h.get(), kInfinite) != kWaitObject0) {
      return 99;
    }
    WriteCounter(fd, ReadCounter(fd) + 1);
    if (!ReleaseSemaphore(h.get(), 1, nullptr)) ++violations;
    if (random() % 4 == 0) usleep(static_cast<useconds_t>(random() % 200));
    if (Wait(h.get(), kInfinite) != kWaitObject0) return 99;
    WriteCounter(fd, ReadCounter(fd) - 1);
    if (!ReleaseSemaphore(h.get(), 1, nullptr)) ++violations;
  }
  close(fd);
  if (violations > 0) return violations > 99 ? 99 : violations;
  return 100 + (creations > 99 ? 99 : creations);
}

TEST(SyncNameTest, FileNamesAreSafeAndOneToOne) {
  std::vector<std::string> names = {
      "a/b", "a\\b", ".",        "..",        "../x",
      "./x", "a..b", "%",        "%25",       "%2F",
      "A",   "a",    "Local\\x", "Global\\x", " ",
      "a b", "x.",   "\xff\xfe", "\x7f",      "host.example.org",
      "-rf", "_"};
  for (int c = 1; c <= 0xFF; ++c) names.emplace_back(1, static_cast<char>(c));
  std::set<std::string> files;
  for (const std::string& name : names) {
    std::string file;
    ASSERT_TRUE(lock_file::FileNameFor(name.data(), name.size(), &file))
        << name;
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file[0], '.');
    for (char c : file) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::strchr("%._-", c) != nullptr);
    }
    files.insert(file);
  }
  // One-to-one: distinct names never share a file.
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(files.size(), distinct.size());

  // Every name of up to 259 characters (a byte from 0x81 up and its
  // successor count as one) has a file; a spelling that passes 255 bytes
  // keeps its start and ends in a digest of the whole name.
  struct Length {
    std::string name;
    bool accepted;
    bool spelled_out;
  };
  const Length lengths[] = {
      {std::string(255, 'a'), true, true},
      {std::string(256, 'a'), true, false},
      {std::string(259, 'a'), true, false},
      {std::string(260, 'a'), false, false},
      {std::string(300, 'a'), false, false},
      {std::string(85, '\xff'), true, true},
      {std::string(86, '\xff'), true, false},
      {std::string(518, '\xff'), true, false},
      {std::string(520, '\xff'), false, false},
      {std::string(86, '!'), true, false},
      {std::string(".").append(252, 'a'), true, true},
      {std::string(".").append(253, 'a'), true, false},
  };
  std::set<std::string> long_files;
  for (const Length& l : lengths) {
    SCOPED_TRACE(l.name.size());
    std::string file;
    ASSERT_EQ(lock_file::FileNameFor(l.name.data(), l.name.size(), &file),
              l.accepted);
    if (!l.accepted) continue;
    EXPECT_LE(file.size(), folders::kMaxFileName);
    EXPECT_EQ(file.find("%~") == std::string::npos, l.spelled_out) << file;
    if (!l.spelled_out) long_files.insert(file);
  }
  EXPECT_EQ(long_files.size(), 6u);

  // Long names that differ only in their last byte, or only past the
  // readable start, still get files of their own.
  std::set<std::string> tails;
  for (char last : std::string("abz09_-.")) {
    std::string name(258, 'q');
    name += last;
    std::string file;
    ASSERT_TRUE(lock_file::FileNameFor(name.data(), name.size(), &file));
    EXPECT_EQ(file.compare(0, 100, std::string(100, 'q')), 0);
    tails.insert(file);
  }
  EXPECT_EQ(tails.size(), 8u);
}

TEST(SemaphoreTest, AwkwardNamesEachGetTheirOwnObject) {
  std::set<std::string> names = {"a/b",  "a\\b", "..",
                                 "../x", "%41",  "Local\\x"};
  for (int c = 1; c <= 0xFF; ++c) names.emplace(1, static_cast<char>(c));
  std::string base;
  ASSERT_EQ(folders::BaseFolder(&base), kErrorSuccess);
  std::string locks = LocksDir();
  std::vector<std::string> before = Entries(base);
  size_t files_before = Entries(locks).size();
  std::vector<Handle> handles;
  for (const std::string& name : names) {
    uint32_t error = 1;
    handles.push_back(Semaphore(name, 0, 1, &error));
    ASSERT_NE(handles.back(), nullptr) << name;
    // A name sharing a file with an earlier one would answer 183.
    EXPECT_EQ(error, kErrorSuccess) << name;
  }
  EXPECT_EQ(Entries(locks).size() - files_before, names.size());
  EXPECT_EQ(Entries(base), before) << "nothing outside the locks folder";
  handles.clear();
  EXPECT_EQ(Entries(locks).size(), files_before)
      << "the last close removes the files";

  uint32_t error = 0;
  EXPECT_EQ(Semaphore(std::string(300, 'n'), 1, 1, &error), nullptr);
  EXPECT_EQ(error, kErrorFilenameTooLong);
  error = 0;
  EXPECT_EQ(Mutex(std::string(260, '/'), &error), nullptr);
  EXPECT_EQ(error, kErrorFilenameTooLong);
  // A name whose spelling passes one file name still has its object.
  error = 1;
  Handle slashes = Mutex(std::string(100, '/'), &error);
  EXPECT_NE(slashes, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
}

TEST(SemaphoreTest, UnnamedObjectsArePrivate) {
  uint32_t e1 = 1, e2 = 1;
  Handle a(CreateSemaphore(nullptr, 0, 1, &e1));
  Handle b = Semaphore("", 1, 1, &e2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(e1, kErrorSuccess);
  EXPECT_EQ(e2, kErrorSuccess);
  EXPECT_EQ(Wait(a.get(), 0), kWaitTimeout);  // its creator holds it
  EXPECT_EQ(Wait(b.get(), 0), kWaitObject0);  // not the same object
  EXPECT_TRUE(ReleaseSemaphore(a.get(), 1, nullptr));
  EXPECT_EQ(Wait(a.get(), 0), kWaitObject0);
}

TEST(SemaphoreTest, CreateAndOpen) {
  struct Counts {
    int32_t initial, maximum;
  };
  for (Counts c : {Counts{-1, 1}, Counts{0, 0}, Counts{2, 1}, Counts{0, -1},
                   Counts{0, 33}}) {
    uint32_t error = 0;
    EXPECT_EQ(Semaphore(UniqueName("bad"), c.initial, c.maximum, &error),
              nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter) << c.initial << "/" << c.maximum;
  }

  std::string name = UniqueName("open");
  uint32_t error = 1;
  Handle first = Semaphore(name, 1, 1, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  // Another handle in this process is "some other handle" too; its counts
  // are ignored.
  Handle second = Semaphore(name, 0, 5, &error);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(error, kErrorAlreadyExists);
  EXPECT_EQ(Wait(second.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(first.get(), 0), kWaitTimeout);
  EXPECT_EQ(Wait(second.get(), 0), kWaitTimeout) << "maximum 1 kept";

  // One name space with mutexes.
  EXPECT_EQ(Mutex(name, &error), nullptr);
  EXPECT_EQ(error, kErrorInvalidHandle);

  first.reset();
  EXPECT_TRUE(PathExists(LockPath(name).c_str()));
  second.reset();
  EXPECT_FALSE(PathExists(LockPath(name).c_str()));
  Handle again = Semaphore(name, 1, 1, &error);
  EXPECT_EQ(error, kErrorSuccess) << "the object ended with its last handle";
}

TEST(SemaphoreTest, ReleaseRules) {
  uint32_t error = 0;
  Handle h = Semaphore(UniqueName("rel"), 1, 1, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(h.get(), 1, &error));
  EXPECT_EQ(error, kErrorTooManyPosts) << "past the maximum";
  EXPECT_TRUE(ReleaseSemaphore(h.get(), 0, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(h.get(), -1, &error));
  EXPECT_EQ(error, kErrorInvalidParameter);
  ASSERT_EQ(Wait(h.get(), 0), kWaitObject0);
  EXPECT_FALSE(ReleaseSemaphore(h.get(), 2, &error));
  EXPECT_EQ(error, kErrorTooManyPosts);
  EXPECT_EQ(Wait(h.get(), 0), kWaitTimeout)
      << "a failed release changes nothing";
  EXPECT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(h.get(), 1, &error));
  EXPECT_EQ(error, kErrorTooManyPosts);

  // A counting semaphore whose creator holds what initial leaves out.
  Handle c = Semaphore(UniqueName("cnt"), 1, 3, &error);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Wait(c.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(c.get(), 0), kWaitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(c.get(), 3, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Wait(c.get(), 0), kWaitObject0);
  EXPECT_EQ(Wait(c.get(), 1), kWaitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(c.get(), 2, nullptr));
  EXPECT_TRUE(ReleaseSemaphore(c.get(), 1, nullptr));

  // The two kinds' calls do not mix; a null handle fails.
  Handle m = Mutex(UniqueName("mx"), &error);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(m.get(), 1, &error));
  EXPECT_EQ(error, kErrorInvalidHandle);
  EXPECT_FALSE(ReleaseMutex(h.get()));
  EXPECT_EQ(Wait(nullptr, 0), kWaitFailed);
  EXPECT_FALSE(ReleaseMutex(nullptr));
  CloseSync(nullptr);
}

TEST(SemaphoreTest, ThreadsSharingHandlesExcludeEachOther) {
  const int kPerThread = 3000 / TimeoutMultiplier();
  std::string name = UniqueName("threads");
  uint32_t error = 0;
  Handle a = Semaphore(name, 1, 1, &error);
  Handle b = Semaphore(name, 1, 1, &error);  // a second handle, same process
  Handle m = Mutex(UniqueName("threadsm"), &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(m, nullptr);
  // Loads and stores kept apart: lost updates show up in the total, and the
  // exclusion between the two handles (file locks) stays invisible to the
  // thread sanitizer without being called a race.
  std::atomic<int> counter{0};
  std::atomic<int> mutex_counter{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SyncObject* h = t % 2 == 0 ? a.get() : b.get();
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t r;
        if (t % 4 < 2) {
          r = Wait(h, kInfinite);
        } else {
          while ((r = Wait(h, 3)) == kWaitTimeout) {
          }
        }
        if (r != kWaitObject0) ++failures;
        counter.store(counter.load() + 1);
        if (!ReleaseSemaphore(h, 1, nullptr)) ++failures;

        if (Wait(m.get(), kInfinite) != kWaitObject0) ++failures;
        if (Wait(m.get(), 0) != kWaitObject0) ++failures;  // recursion
        mutex_counter.store(mutex_counter.load() + 1);
        if (!ReleaseMutex(m.get()) || !ReleaseMutex(m.get())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter.load(), 8 * kPerThread);
  EXPECT_EQ(mutex_counter.load(), 8 * kPerThread);

  // A count taken by one thread may be given back by another.
  ASSERT_EQ(Wait(a.get(), 0), kWaitObject0);
  bool released = false;
  std::thread([&] { released = ReleaseSemaphore(a.get(), 1, nullptr); }).join();
  EXPECT_TRUE(released);
}

TEST(MutexTest, OwnershipIsRecursivePerThread) {
  uint32_t error = 1;
  Handle m = Mutex(UniqueName("own"), &error);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_FALSE(ReleaseMutex(m.get())) << "not owned yet";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Wait(m.get(), 0), kWaitObject0);
  uint32_t other_wait = 0;
  bool other_release = true;
  std::thread([&] {
    other_release = ReleaseMutex(m.get());
    other_wait = Wait(m.get(), 3);
  }).join();
  EXPECT_FALSE(other_release) << "a non-owner cannot release";
  EXPECT_EQ(other_wait, kWaitTimeout);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_FALSE(ReleaseMutex(m.get()));
  std::thread([&] {
    other_wait = Wait(m.get(), 0);
    other_release = ReleaseMutex(m.get());
  }).join();
  EXPECT_EQ(other_wait, kWaitObject0);
  EXPECT_TRUE(other_release);
}

TEST(SemaphoreProcessTest, CreatorHoldsFromCreation) {
  std::string name = UniqueName("creator");
  uint32_t error = 1;
  Handle h = Semaphore(name, 0, 1, &error);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(error, kErrorSuccess);
  EXPECT_EQ(Child::Start("sync_wait", {"sem", name, "0"}).Wait(), kExitTimeout);
  ASSERT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
  EXPECT_EQ(Child::Start("sync_wait", {"sem", name, "0"}).Wait(), kExitObject0);
  // With no handle left, the child creates a fresh object.
  h.reset();
  EXPECT_EQ(Child::Start("sync_wait", {"sem", name, "0"}).Wait(),
            kExitObject0 + kCreated);
}

TEST(SemaphoreProcessTest, HolderInAnotherProcess) {
  std::string name = UniqueName("held");
  std::string ready = FreshDirectory("ready") + "/held";
  Child holder = Child::Start("sync_hold", {"sem", name, ready});
  ASSERT_TRUE(WaitForFile(ready));
  uint32_t error = 0;
  Handle h = Semaphore(name, 1, 1, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(error, kErrorAlreadyExists);

  EXPECT_EQ(Wait(h.get(), 0), kWaitTimeout);
  long long start = test::MonotonicMs();
  EXPECT_EQ(Wait(h.get(), 3), kWaitTimeout);
  long long elapsed = test::MonotonicMs() - start;
  EXPECT_GE(elapsed, 3);
  EXPECT_LT(elapsed, 2000LL * TimeoutMultiplier());
  EXPECT_FALSE(ReleaseSemaphore(h.get(), 1, &error));
  EXPECT_EQ(error, kErrorTooManyPosts);

  // A holder that dies gives its count back (unlike Windows).
  holder.Kill();
  EXPECT_EQ(Wait(h.get(), 5000), kWaitObject0);
  EXPECT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
}

TEST(MutexProcessTest, OwnerKilledLeavesItAbandoned) {
  std::string name = UniqueName("abandon");
  std::string dir = FreshDirectory("ready");
  uint32_t error = 0;
  Handle m = Mutex(name, &error);
  ASSERT_NE(m, nullptr);

  // A clean release by another process is not an abandonment.
  EXPECT_EQ(Child::Start("sync_take_and_release", {"mutex", name}).Wait(), 0);
  ASSERT_EQ(Wait(m.get(), 0), kWaitObject0);
  ASSERT_TRUE(ReleaseMutex(m.get()));

  Child owner = Child::Start("sync_hold", {"mutex", name, dir + "/1"});
  ASSERT_TRUE(WaitForFile(dir + "/1"));
  EXPECT_EQ(Wait(m.get(), 3), kWaitTimeout);
  owner.Kill();
  EXPECT_EQ(Wait(m.get(), 5000), kWaitAbandoned);
  EXPECT_TRUE(ReleaseMutex(m.get())) << "the abandoned answer gives ownership";
  EXPECT_EQ(Wait(m.get(), 0), kWaitObject0) << "released cleanly this time";
  EXPECT_TRUE(ReleaseMutex(m.get()));

  // An owner that was the last handle takes the object with it: the next
  // creator starts afresh, not abandoned.
  m.reset();
  owner = Child::Start("sync_hold", {"mutex", name, dir + "/2"});
  ASSERT_TRUE(WaitForFile(dir + "/2"));
  owner.Kill();
  m = Mutex(name, &error);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(Wait(m.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutex(m.get()));
}

// Waiters are served in the order they came, and one that dies while it
// waits at the head of the queue holds nobody up.
TEST(SemaphoreProcessTest, WaitersAreServedInTurnAndADeadHeadHoldsNothingUp) {
  std::string name = UniqueName("turn");
  std::string order = FreshDirectory("turn") + "/order";
  uint32_t error = 0;
  Handle h = Semaphore(name, 0, 1, &error);  // held from the start
  ASSERT_NE(h, nullptr);
  std::vector<Child> waiters;
  for (const char* tag : {"a", "b", "c", "d"}) {
    waiters.push_back(Child::Start("sync_take_in_turn", {name, order, tag}));
    // In the queue before the next comes.
    ASSERT_TRUE(WaitForFile(order + "." + tag));
    SleepMs(100 * TimeoutMultiplier());
  }
  ASSERT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
  for (Child& w : waiters) EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(test::ReadFile(order), "abcd");

  std::string ready = FreshDirectory("turn") + "/held";
  Child holder = Child::Start("sync_hold", {"sem", name, ready});
  ASSERT_TRUE(WaitForFile(ready));
  Child head = Child::Start("sync_wait", {"sem", name, "4294967295"});
  SleepMs(150 * TimeoutMultiplier());
  head.Kill();
  long long start = test::MonotonicMs();
  EXPECT_EQ(Wait(h.get(), 20), kWaitTimeout);
  EXPECT_LT(test::MonotonicMs() - start, 1000LL * TimeoutMultiplier());
  holder.Kill();
  EXPECT_EQ(Wait(h.get(), 5000), kWaitObject0);
  EXPECT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
}

std::string CounterFile() {
  std::string path = FreshDirectory("counter") + "/counter";
  test::WriteFile(path, std::string(sizeof(int), '\0'));
  return path;
}

int CounterValue(const std::string& path) {
  std::string bytes = test::ReadFile(path);
  int value = -1;
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), 4);
  return value;
}

TEST(SemaphoreProcessTest, ExactCountsUnderContention) {
  const int iterations = TimeoutMultiplier() > 1 ? 500 : 3000;
  const char* modes[] = {"keep",  "keep",  "keep",  "timed",
                         "timed", "churn", "churn", "churn"};
  std::string name = UniqueName("contend");
  std::string counter = CounterFile();
  std::vector<Child> children;
  for (const char* mode : modes) {
    children.push_back(Child::Start(
        "sync_count", {name, counter, std::to_string(iterations), mode}));
  }
  for (Child& c : children) EXPECT_EQ(c.Wait(120000), 0);
  EXPECT_EQ(CounterValue(counter), 8 * iterations);
  EXPECT_FALSE(PathExists(LockPath(name).c_str()));
}

TEST(SemaphoreProcessTest, FirstOpenerDetectionUnderChurn) {
  const int iterations = TimeoutMultiplier() > 1 ? 100 : 400;
  std::string name = UniqueName("first");
  std::string counter = CounterFile();
  std::vector<Child> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(Child::Start(
        "sync_first_opener",
        {name, counter, std::to_string(iterations), std::to_string(i + 1)}));
  }
  int creations = 0;
  for (Child& c : children) {
    int code = c.Wait(120000);
    EXPECT_GE(code, 100) << "violations or failure: " << code;
    if (code >= 100) creations += code - 100;
  }
  EXPECT_GE(creations, 1);
  EXPECT_EQ(CounterValue(counter), 0);
  EXPECT_FALSE(PathExists(LockPath(name).c_str()));
  std::printf("first-opener churn: %d creations\n", creations);
}

// A child made by fork() holds none of the parent's handles: the copies
// fail, do not count as open, and their end drops none of the parent's
// locks.
TEST(SemaphoreProcessTest, LockFilesOfKilledHoldersAreRemovedByTheNextOpener) {
  std::string name = test::UniqueName("leftover");
  std::string dir = FreshDirectory("leftover");
  Child holder = Child::Start("sync_hold", {"sem", name, dir + "/held"});
  ASSERT_TRUE(WaitForFile(dir + "/held"));
  holder.Kill();
  ASSERT_TRUE(PathExists(LockPath(name).c_str()));
  // Any open in a new process sweeps the files no handle holds, and leaves
  // the held ones alone.
  std::string kept = test::UniqueName("kept");
  uint32_t error = 0;
  Handle keep = Semaphore(kept, 1, 1, &error);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(
      Child::Start("sync_wait", {"sem", test::UniqueName("other"), "0"}).Wait(),
      kExitObject0 + kCreated);
  EXPECT_FALSE(PathExists(LockPath(name).c_str()));
  EXPECT_TRUE(PathExists(LockPath(kept).c_str()));
}

TEST(SyncForkTest, ForkedChildHoldsNothingOfItsParent) {
  std::string name = UniqueName("fork");
  uint32_t error = 0;
  Handle h = Semaphore(name, 1, 1, &error);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Wait(h.get(), 0), kWaitObject0);
  Handle m = Mutex(UniqueName("forkm"), &error);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Wait(m.get(), 0), kWaitObject0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (!IsForkedChild()) code |= 1;
    if (Wait(h.get(), 0) != kWaitFailed) code |= 2;
    if (ReleaseSemaphore(h.get(), 1, nullptr)) code |= 4;
    if (ReleaseMutex(m.get())) code |= 8;
    uint32_t e = 0;
    SyncObject* own = CreateSemaphore(name.c_str(), 1, 1, &e);
    if (own == nullptr || e != kErrorAlreadyExists) code |= 16;
    if (Wait(own, 0) != kWaitTimeout) code |= 32;  // the parent holds it
    CloseSync(own);
    CloseSync(h.get());
    CloseSync(m.get());
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's end dropped none of the parent's locks.
  EXPECT_EQ(Child::Start("sync_wait", {"sem", name, "0"}).Wait(), kExitTimeout);
  EXPECT_TRUE(ReleaseSemaphore(h.get(), 1, nullptr));
  EXPECT_TRUE(ReleaseMutex(m.get()));

  // A living child does not keep the object open once the parent closes.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[1]);
    char c;
    _exit(read(pipe_fds[0], &c, 1) == 0 ? 0 : 1);
  }
  close(pipe_fds[0]);
  h.reset();
  EXPECT_FALSE(PathExists(LockPath(name).c_str()));
  EXPECT_EQ(Child::Start("sync_wait", {"sem", name, "0"}).Wait(),
            kExitObject0 + kCreated);
  close(pipe_fds[1]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (const std::string& e : Entries("/proc/self/fd")) {
    fds.push_back(std::atoi(e.c_str()));
  }
  return fds;
}

TEST(SyncDescriptorTest, CloseOnExecAndNoneLeak) {
  std::string name = UniqueName("fd");
  uint32_t error = 0;
  // The first object opens what the layer keeps for the process (the
  // locks folder), which is no leak; counted from after it.
  Semaphore(name + "first", 1, 1, &error);
  size_t before = OpenDescriptors().size();
  std::vector<Handle> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(Semaphore(name, 1, 1, &error));
    handles.push_back(Mutex(name + "m" + std::to_string(i), &error));
  }
  // Failures on the way leave nothing open either.
  EXPECT_EQ(Mutex(name, &error), nullptr);
  EXPECT_EQ(Semaphore(std::string(400, 'x'), 1, 1, &error), nullptr);
  std::string locks = LocksDir();
  int lock_fds = 0;
  for (int fd : OpenDescriptors()) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                         target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, locks.c_str(), locks.size()) != 0) continue;
    ++lock_fds;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_EQ(lock_fds, 8);
  handles.clear();
  EXPECT_EQ(OpenDescriptors().size(), before);
}

}  // namespace
}  // namespace zaridere::platform
