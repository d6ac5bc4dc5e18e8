// SPDX-License-Identifier: MIT
// The snapshot cache on its own: its budget, the file larger than the
// budget, switching it off, and the identity rules its hits rest on.
#include "platform/posix/snapshot_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace zaridere::platform::snapshot_cache {
namespace {

using atomic_file::FileImage;

FileImagePtr ImageOf(size_t size) {
  return std::make_shared<const FileImage>(std::string(size, 'x'));
}

Identity IdentityNumber(uint64_t ino) { return {1, ino, 0, 0, 0}; }

// The size of what `cache` holds for `path`, 0 for nothing.
size_t Held(SnapshotCache& cache, const std::string& path) {
  SnapshotPtr s = cache.Find(path);
  return s == nullptr ? 0 : s->image->bytes().size();
}

TEST(SnapshotCacheTest, TheLeastRecentlyUsedGoFirstWithinTheBudget) {
  SnapshotCache cache;
  EXPECT_EQ(cache.SetBudget(100), kDefaultBudget);
  cache.Store("a", IdentityNumber(1), ImageOf(40), true);
  cache.Store("b", IdentityNumber(2), ImageOf(40), true);
  EXPECT_EQ(Held(cache, "a"), 40u);  // now more recent than b
  cache.Store("c", IdentityNumber(3), ImageOf(40), true);
  EXPECT_EQ(Held(cache, "b"), 0u);
  EXPECT_EQ(Held(cache, "a"), 40u);
  EXPECT_EQ(Held(cache, "c"), 40u);

  // A new version of a path takes its old one's place and charge.
  cache.Store("c", IdentityNumber(4), ImageOf(50), true);
  EXPECT_EQ(cache.Find("c")->id.ino, 4u);
  EXPECT_EQ(Held(cache, "a"), 40u);

  // What an image derives counts once the cache finds it again, and the
  // one found stays.
  SnapshotPtr a = cache.Find("a");
  a->image->Derived([](const FileImage&, size_t* size) {
    *size = 30;
    return std::shared_ptr<const void>();
  });
  EXPECT_EQ(Held(cache, "a"), 40u);
  EXPECT_EQ(Held(cache, "c"), 0u);

  // Only the snapshot still cached for a path is dropped.
  cache.Store("d", IdentityNumber(5), ImageOf(10), true);
  SnapshotPtr old_d = cache.Find("d");
  cache.Store("d", IdentityNumber(6), ImageOf(10), true);
  cache.Drop("d", old_d);
  EXPECT_EQ(cache.Find("d")->id.ino, 6u);
  cache.Drop("d", cache.Find("d"));
  EXPECT_EQ(Held(cache, "d"), 0u);

  // A smaller budget evicts at once.
  EXPECT_EQ(cache.SetBudget(10), 100u);
  EXPECT_EQ(Held(cache, "a"), 0u);
}

TEST(SnapshotCacheTest, AFileLargerThanTheBudgetIsKeptAloneBesideIt) {
  SnapshotCache cache;
  cache.SetBudget(100);
  cache.Store("a", IdentityNumber(1), ImageOf(40), true);
  cache.Store("b", IdentityNumber(2), ImageOf(40), true);
  cache.Store("big", IdentityNumber(3), ImageOf(150), true);
  EXPECT_EQ(Held(cache, "big"), 150u);
  EXPECT_EQ(Held(cache, "a"), 40u);
  EXPECT_EQ(Held(cache, "b"), 40u);
  // The next such file takes its place; neither evicts the others.
  cache.Store("big2", IdentityNumber(4), ImageOf(200), true);
  EXPECT_EQ(Held(cache, "big"), 0u);
  EXPECT_EQ(Held(cache, "big2"), 200u);
  EXPECT_EQ(Held(cache, "a"), 40u);
  EXPECT_EQ(Held(cache, "b"), 40u);
  // A smaller version of it goes into the count, and it is kept no more
  // outside it.
  cache.Store("big2", IdentityNumber(5), ImageOf(30), true);
  EXPECT_EQ(Held(cache, "big2"), 30u);
  EXPECT_EQ(Held(cache, "b"), 40u);
  EXPECT_EQ(Held(cache, "a"), 0u) << "the least recently used went";
  // It can be dropped like any other.
  cache.Store("big", IdentityNumber(6), ImageOf(150), true);
  cache.Drop("big", cache.Find("big"));
  EXPECT_EQ(Held(cache, "big"), 0u);
}

TEST(SnapshotCacheTest, SwitchedOffItDropsEverythingAndKeepsNothing) {
  SnapshotCache cache;
  cache.SetBudget(100);
  cache.Store("a", IdentityNumber(1), ImageOf(60), true);
  cache.Store("big", IdentityNumber(2), ImageOf(150), true);
  cache.SetEnabled(false);
  EXPECT_EQ(Held(cache, "a"), 0u);
  EXPECT_EQ(Held(cache, "big"), 0u);
  cache.Store("b", IdentityNumber(3), ImageOf(10), true);
  cache.Store("big", IdentityNumber(4), ImageOf(150), true);
  EXPECT_EQ(Held(cache, "b"), 0u);
  EXPECT_EQ(Held(cache, "big"), 0u);
  // Switched on again it starts empty: what it dropped counts no more.
  cache.SetEnabled(true);
  cache.Store("c", IdentityNumber(5), ImageOf(50), true);
  cache.Store("d", IdentityNumber(6), ImageOf(50), true);
  EXPECT_EQ(Held(cache, "c"), 50u);
  EXPECT_EQ(Held(cache, "d"), 50u);
}

TEST(SnapshotCacheTest, AVersionIsTheSameOnlyInEveryPart) {
  struct stat st {};
  st.st_dev = 1;
  st.st_ino = 2;
  st.st_size = 3;
  st.st_mtim = {4, 5};
  st.st_ctim = {6, 7};
  const Identity id = IdentityOf(st);
  EXPECT_TRUE(Same(id, id));
  int64_t Identity::*times[] = {&Identity::size, &Identity::mtime_ns,
                                &Identity::ctime_ns};
  for (int64_t Identity::*part : times) {
    Identity other = id;
    ++(other.*part);
    EXPECT_FALSE(Same(id, other));
  }
  for (uint64_t Identity::*part : {&Identity::dev, &Identity::ino}) {
    Identity other = id;
    ++(other.*part);
    EXPECT_FALSE(Same(id, other));
  }
  EXPECT_EQ(id.mtime_ns, 4000000005);
  EXPECT_EQ(id.ctime_ns, 6000000007);
}

// A version settles a time-stamp step behind the coarse clock: 10 ms, or
// 2 s where both its times are whole seconds (a file system without
// sub-second times).
TEST(SnapshotCacheTest, AVersionSettlesAStepBehindTheCoarseClock) {
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  const time_t s = now.tv_sec;
  struct Case {
    timespec mtime;
    timespec ctime;
    bool settled;
  };
  const Case cases[] = {
      {{s - 1, 500000000}, {s - 1, 500000000}, true},
      {{s + 1, 500000000}, {s + 1, 500000000}, false},
      {{s - 3, 0}, {s - 3, 0}, true},
      {{s, 0}, {s, 0}, false},
      {{s - 1, 7}, {s - 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctime.tv_sec - s);
    struct stat st {};
    st.st_mtim = c.mtime;
    st.st_ctim = c.ctime;
    EXPECT_EQ(Settled(st), c.settled);
  }
}

}  // namespace
}  // namespace zaridere::platform::snapshot_cache
