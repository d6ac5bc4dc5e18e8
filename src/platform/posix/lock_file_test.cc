// SPDX-License-Identifier: MIT
// The byte locks and the waiters' line, between descriptions of one file and
// across real processes.
#include "platform/posix/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform.h"
#include "support/child.h"

namespace zaridere::platform {
namespace {

using lock_file::kAges;
using lock_file::kPatienceMs;
using test::Child;
using test::FreshDirectory;

// One open file description of its own, closed when it goes.
class Description {
 public:
  explicit Description(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  Description(const Description&) = delete;
  Description& operator=(const Description&) = delete;
  ~Description() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string LockFilePath(const std::string& tag) {
  return FreshDirectory(tag) + "/lock";
}

// Whether another description holds a byte of [from, end), as `fd` sees it.
bool Held(int fd, off_t from, off_t end) {
  bool held = false;
  EXPECT_EQ(lock_file::HeldByOthers(fd, from, end, &held), 0);
  return held;
}

constexpr off_t kByte = 5;
constexpr off_t kLine = 100;

TEST(LockFileTest, TwoDescriptionsOfOneFileExclude) {
  struct Case {
    bool first_writes;
    bool second_writes;
    bool conflict;
  };
  const Case cases[] = {
      {true, true, true},
      {true, false, true},
      {false, true, true},
      {false, false, false},
  };
  const std::string path = LockFilePath("lock-exclude");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_writes ? "W" : "R") +
                 (c.second_writes ? "W" : "R"));
    Description first(path);
    Description second(path);
    ASSERT_GE(first.fd(), 0);
    ASSERT_GE(second.fd(), 0);
    auto take = [](int fd, bool write) {
      return write ? lock_file::TryWriteLock(fd, kByte)
                   : lock_file::TryReadLock(fd, kByte);
    };
    ASSERT_EQ(take(first.fd(), c.first_writes), 0);
    EXPECT_EQ(take(second.fd(), c.second_writes), c.conflict ? EAGAIN : 0);
    // A description never conflicts with itself, and the bytes beside a
    // lock are free.
    EXPECT_EQ(take(first.fd(), c.first_writes), 0);
    EXPECT_EQ(lock_file::TryWriteLock(second.fd(), kByte + 1), 0);
    // A probe sees the locks of other descriptions on its range, none of
    // its own, and nothing in an empty range.
    EXPECT_TRUE(Held(second.fd(), kByte, kByte + 1));
    EXPECT_TRUE(Held(first.fd(), kByte + 1, kByte + 2));
    EXPECT_FALSE(Held(second.fd(), kByte + 1, kByte + 2));
    EXPECT_FALSE(Held(second.fd(), kByte, kByte));
    ASSERT_EQ(lock_file::Unlock(first.fd(), kByte), 0);
    if (c.conflict) {
      EXPECT_EQ(take(second.fd(), c.second_writes), 0);
    }
  }
  // The last close of a description gives its locks up.
  Description waiter(path);
  {
    Description holder(path);
    ASSERT_EQ(lock_file::TryWriteLock(holder.fd(), kByte), 0);
    EXPECT_EQ(lock_file::TryWriteLock(waiter.fd(), kByte), EAGAIN);
  }
  EXPECT_EQ(lock_file::LockWait(waiter.fd(), kByte), 0);
}

// How long the newcomer below waits in turn: far longer than a waiter needs
// to become due, far shorter than the line.
constexpr int kNewcomerWaitMs = 300;
static_assert(kNewcomerWaitMs < kAges - 1);

// A waiter's place is a read lock on the byte of its age in the line. A
// newcomer gives way to it only once it is due, and a wait of no time takes
// a free byte whoever waits.
TEST(LockFileTest, ANewcomerGivesWayOnlyToADueWaiter) {
  struct Case {
    off_t waiter_at;  // from the line's start
    bool due;
  };
  const Case cases[] = {
      {0, false},        {kPatienceMs - 1, false}, {kPatienceMs, true},
      {kAges - 1, true}, {kAges, false},  // past the line's end: no waiter of
                                          // this lock
  };
  const std::string path = LockFilePath("lock-line");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiter_at);
    Description waiter(path);
    Description newcomer(path);
    Description other(path);
    ASSERT_EQ(lock_file::TryReadLock(waiter.fd(), kLine + c.waiter_at), 0);
    lock_file::Place place(newcomer.fd(), kLine);
    EXPECT_EQ(place.OthersDueAhead(), c.due);
    // A due waiter keeps the newcomer out until the newcomer has waited
    // longer; one older than the newcomer can become keeps it out for the
    // whole wait, and the byte it found free stays free.
    const bool outwaited = c.waiter_at == kAges - 1;
    EXPECT_EQ(
        lock_file::LockInTurn(newcomer.fd(), kByte, kLine, kNewcomerWaitMs),
        outwaited ? ETIMEDOUT : 0);
    EXPECT_EQ(Held(other.fd(), kByte, kByte + 1), !outwaited);
    EXPECT_FALSE(Held(waiter.fd(), kLine, kLine + kAges))
        << "the newcomer left the line";
    ASSERT_EQ(lock_file::Unlock(newcomer.fd(), kByte), 0);
    EXPECT_EQ(lock_file::LockInTurn(newcomer.fd(), kByte, kLine, 0), 0);
    EXPECT_EQ(lock_file::LockInTurn(other.fd(), kByte, kLine, 0), EAGAIN);
    EXPECT_FALSE(Held(waiter.fd(), kLine, kLine + kAges))
        << "a wait of no time takes no place";
  }
}

// args: lock file, served file. Waits in turn for kByte, as long as it
// takes, and makes the served file once it has the byte.
ZR_CHILD_ROLE(lock_file_wait_in_turn) {
  Description d(args.at(0));
  if (d.fd() < 0) return 2;
  if (lock_file::LockInTurn(d.fd(), kByte, kLine, 600000) != 0) return 3;
  return test::WriteFile(args.at(1), "served") ? 0 : 4;
}

// Whether another description becomes a due waiter of the line within the
// test's bound.
bool AwaitDueWaiter(int fd) {
  const long long deadline =
      test::MonotonicMs() + 20000LL * test::TimeoutMultiplier();
  lock_file::Place place(fd, kLine);
  while (!place.OthersDueAhead()) {
    if (test::MonotonicMs() > deadline) return false;
    test::SleepMs(1);
  }
  return true;
}

// A due waiter in another process is served before a newcomer that finds
// the byte free; once it is killed, its place is gone and nobody gives way
// to it any more.
TEST(LockFileTest, ADueWaiterIsServedFirstAndAKilledOnesPlaceIsGone) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "waiter killed" : "waiter served");
    const std::string dir = FreshDirectory("lock-waiter");
    const std::string path = dir + "/lock";
    const std::string served = dir + "/served";
    Description holder(path);
    Description newcomer(path);
    ASSERT_EQ(lock_file::TryWriteLock(holder.fd(), kByte), 0);
    Child waiter = Child::Start("lock_file_wait_in_turn", {path, served});
    ASSERT_TRUE(waiter.valid());
    ASSERT_TRUE(AwaitDueWaiter(newcomer.fd()));
    if (kill) {
      waiter.Kill();
      EXPECT_FALSE(Held(newcomer.fd(), kLine, kLine + kAges));
      lock_file::Place place(newcomer.fd(), kLine);
      EXPECT_FALSE(place.OthersDueAhead());
    }
    ASSERT_EQ(lock_file::Unlock(holder.fd(), kByte), 0);
    EXPECT_EQ(lock_file::LockInTurn(newcomer.fd(), kByte, kLine, 20000), 0);
    EXPECT_EQ(PathExists(served.c_str()), !kill);
    if (!kill) {
      EXPECT_EQ(waiter.Wait(), 0);
    }
  }
}

}  // namespace
}  // namespace zaridere::platform
