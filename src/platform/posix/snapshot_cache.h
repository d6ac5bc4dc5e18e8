// SPDX-License-Identifier: MIT
// The snapshot cache keeps the bytes of recently read and written files, and
// answers a read of an unchanged file with one stat().
//
// Why a cached image can never be stale. A snapshot is keyed by the identity
// of the version it holds: device, inode, size, modification and change time
// (from fstat of the descriptor the bytes came through). A hit needs
// stat(path) to answer that same identity. Inode numbers and the coarse
// file-system clock do repeat: a replaced file's inode is freed by the
// rename, and the next new file often gets its number within the same clock
// tick. Two rules make a repeat impossible:
//
// - A version that someone else may have made is kept only once its change
//   time lies at least one time-stamp step (10 ms; 2 s on file systems
//   without sub-second times) behind the kernel's coarse clock. Every later
//   change of that path, by anyone, in place or by a new file, then gets a
//   later change time, which nobody can set by hand.
// - A version our writers made is kept at once, with the change time the
//   rename gave it. Our writers stamp every
//   version they make, under the writer lock and before the rename, with a
//   fresh reading of the fine-grained wall clock (or one nanosecond past the
//   version it replaces, should the clock be behind that), and keep such a
//   version only when the file system stored the stamp to the nanosecond.
//   Two of our stamps for one path never meet: each is later than the one
//   before, and a version made after the file was removed carries a new
//   clock reading. A time the kernel sets is another instant too. Only a
//   program that edits the file outside the lock within the clock tick of
//   our rename and copies our stamp onto it, or a wall clock set back onto the
//   very nanosecond of an earlier stamp, could still meet one. The writer of a
//   version knows it made it; other processes learn it from the record the
//   writer leaves in the lock file (see writer_lock.h, Record), so that they
//   need not wait for the version to settle. They look at the record when
//   they read a young version the second time; until then its bytes are held
//   unvouched, and a record that does not vouch for them sends the read to
//   the file.
//
// Removal shows as a failing stat. Readers hold no descriptors: the cache
// keeps bytes only, within a budget for all files together.
#ifndef ZARIDERE_PLATFORM_POSIX_SNAPSHOT_CACHE_H_
#define ZARIDERE_PLATFORM_POSIX_SNAPSHOT_CACHE_H_

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/atomic_file.h"
#include "platform/posix/clock.h"
#include "platform/posix/file_watch.h"

namespace zaridere::platform::snapshot_cache {

using atomic_file::FileImagePtr;

// The budget a cache starts with.
inline constexpr size_t kDefaultBudget = size_t{64} << 20;

// The identity of one version of a file.
struct Identity {
  uint64_t dev;
  uint64_t ino;
  int64_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
};

using posix_clock::MonotonicNs;
using posix_clock::Nanoseconds;

inline Identity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim),
          Nanoseconds(st.st_ctim)};
}

inline bool Same(const Identity& cached, const Identity& now) {
  return cached.dev == now.dev && cached.ino == now.ino &&
         cached.size == now.size && cached.mtime_ns == now.mtime_ns &&
         cached.ctime_ns == now.ctime_ns;
}

// Whether every later change of the file must get a later change time (see
// above): its change time is a time-stamp step behind the coarse clock.
bool Settled(const struct stat& st);

// One cached version of a file. A version that had not settled when it was
// read is kept unvouched: its first read is answered without asking whether
// our writer made it, and the next read asks before it trusts the bytes.
//
// A version that the stat rule confirmed twice is watched (file_watch.h):
// its ticket is taken before the stat that confirms it, and while the watch
// has seen nothing of the file since, a read trusts the version without a
// stat of its own.
//
// A watch misses what changes a file without a file call: a write through
// a shared mapping (which moves the modification time all the same), or a
// folder mounted over ours. So a watched version is still looked at with a
// stat once kRecheckNs (atomic_file.cc) have passed since the last one, and
// a read of it is never staler than that.
struct Snapshot {
  Snapshot(const Identity& i, FileImagePtr img, bool v,
           const file_watch::Ticket& t = {}, uint32_t c = 0)
      : id(i),
        image(std::move(img)),
        vouched(v),
        ticket(t),
        confirmed(c),
        checked_ns(MonotonicNs()) {}
  Identity id;
  FileImagePtr image;
  bool vouched;
  file_watch::Ticket ticket;
  // Reads that the stat rule answered from this version.
  mutable std::atomic<uint32_t> confirmed;
  // When a stat last showed this version (steady clock).
  mutable std::atomic<int64_t> checked_ns;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The cache: the most recently used versions, within a byte budget for all
// of them together (what the images derived counts too). A file larger than
// the whole budget is kept alone beside it, the most recently stored of
// them only: a session that outgrew the budget would otherwise be read
// whole at every get, and one copy of it is what every read of it holds for
// a moment anyway. Safe across threads.
class SnapshotCache {
 public:
  SnapshotCache() = default;
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Around fork(): the process's cache is locked by atomic_file's handlers.
  void LockForFork() { mu_.lock(); }
  void UnlockAfterFork() { mu_.unlock(); }

  // The cached snapshot of `path`, or null. The caller validates it.
  SnapshotPtr Find(const std::string& path);

  // Forgets `snapshot` if it is still the one cached for `path`.
  void Drop(const std::string& path, const SnapshotPtr& snapshot);

  // Keeps the image of the version with that identity.
  void Store(const std::string& path, const Identity& id, FileImagePtr image,
             bool vouched, const file_watch::Ticket& ticket = {},
             uint32_t confirmed = 0);

  void SetEnabled(bool enabled);

  // Answers the budget before.
  size_t SetBudget(size_t bytes);

 private:
  struct Entry {
    std::string path;
    SnapshotPtr snapshot;
    size_t charge;
  };
  using Map = std::unordered_map<std::string, std::list<Entry>::iterator>;

  void RemoveLocked(Map::iterator it);

  // Drops the least recently used entries, but never `keep`, until the
  // total fits the budget.
  void EvictLocked(std::vector<SnapshotPtr>* doomed, const Entry* keep);

  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  Map map_;
  size_t total_ = 0;
  size_t budget_ = kDefaultBudget;
  // The one file larger than the budget, outside the count.
  std::string oversized_path_;
  SnapshotPtr oversized_;
  bool enabled_ = true;
};

}  // namespace zaridere::platform::snapshot_cache

#endif  // ZARIDERE_PLATFORM_POSIX_SNAPSHOT_CACHE_H_
