// SPDX-License-Identifier: MIT
#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/process_state.h"
#include "platform/posix/error.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/file_watch.h"
#include "platform/posix/fork_registry.h"
#include "platform/posix/safe_open.h"
#include "platform/posix/snapshot_cache.h"
#include "platform/posix/writer_lock.h"

namespace zaridere::platform::atomic_file {

namespace {

using snapshot_cache::Identity;
using snapshot_cache::IdentityOf;
using snapshot_cache::kDefaultBudget;
using snapshot_cache::MonotonicNs;
using snapshot_cache::Nanoseconds;
using snapshot_cache::Same;
using snapshot_cache::Settled;
using snapshot_cache::SnapshotCache;
using snapshot_cache::SnapshotPtr;
using writer_lock::EncodeRecord;
using writer_lock::HashName;
using writer_lock::kRecordBytes;
using writer_lock::Record;
using writer_lock::TempName;
using writer_lock::WriteRecordBytes;
using writer_lock::WriterLocks;

std::atomic<int> g_wait_ms{kWriterLockWaitMs};

// Both process-wide objects, made together so that the fork handlers can
// take their mutexes in the order the code nests them (a stripe, then the
// cache, then the watch queue); a child made by fork() while another thread
// held one would otherwise find it locked forever. Never destroyed at exit
// (docs/DESIGN.md, "Load and unload"); freed by ReleaseForUnload.
struct Shared {
  Shared() { fork_registry::Install(); }
  static Shared& Get() { return g_shared.Get(); }
  static inline ProcessState<Shared> g_shared;
  // The object whose mutexes the fork handlers hold.
  static inline Shared* g_fork_locked = nullptr;

  WriterLocks locks;
  SnapshotCache cache;
};

// The process's cache.
SnapshotCache& Cache() { return Shared::Get().cache; }
// The process's writer locks.
WriterLocks& Locks() { return Shared::Get().locks; }

// The folder and the file name of a path.
struct PathParts {
  std::string dir;
  std::string_view base;
};

PathParts Split(const std::string& path) {
  size_t slash = path.rfind('/');
  PathParts parts;
  parts.dir = slash == std::string::npos ? std::string(".")
              : slash == 0               ? std::string("/")
                                         : path.substr(0, slash);
  parts.base =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return parts;
}

// Whether the record in the folder's lock file says that one of our writers
// made the version with identity `id`.
bool MadeByOurWriter(const std::string& path, const Identity& id) {
  PathParts parts = Split(path);
  if (parts.base.empty()) return false;
  return Locks().MadeByOurWriter(parts.dir, HashName(parts.base), id);
}

// A file over its bound, or with holes, is damaged: nothing we write
// reaches such a size, and our writers never leave holes.
uint32_t Damaged() { return ErrorFromErrno(EFBIG); }

// Files up to this size are read without asking for holes: reading one
// whole costs less than the question.
constexpr off_t kHoleCheckFrom = off_t{1} << 20;

// Reads the whole file, but never more than `largest` bytes. `hint` is its
// size from fstat; a regular file's read comes back short only at its end,
// so one read usually suffices.
uint32_t ReadAll(int fd, size_t hint, size_t largest, FileImagePtr* image) {
  size_t capacity = hint + 1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[capacity]);
  if (!buf) return kErrorNotEnoughMemory;
  size_t used = 0;
  for (;;) {
    ssize_t n =
        pread(fd, buf.get() + used, capacity - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    used += static_cast<size_t>(n);
    if (used > largest) return Damaged();
    if (used < capacity) break;
    // The file grew since fstat: make room and read on, up to the bound.
    size_t bigger = capacity < largest / 2 ? capacity * 2 : largest + 1;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[bigger]);
    if (!grown) return kErrorNotEnoughMemory;
    std::memcpy(grown.get(), buf.get(), used);
    buf = std::move(grown);
    capacity = bigger;
  }
  *image = std::make_shared<const FileImage>(std::move(buf), used);
  return kErrorSuccess;
}

// The uncached read: open, fstat, read, close. *id is the version's
// identity, valid when *image is set.
uint32_t ReadFresh(const std::string& path, size_t largest, FileImagePtr* image,
                   Identity* id) {
  // A FIFO, socket or device at the name is refused without waiting.
  struct stat st {};
  Fd fd(safe_open::Open(path.c_str(), O_RDONLY, 0, &st));
  if (!fd.ok()) {
    if (IsMissing(errno)) return kErrorSuccess;
    // A socket at the name answers ENXIO to open: refused, as a FIFO is.
    const int err = errno;
    return ErrorFromErrno(err == EPERM || err == ENXIO ? EACCES : err);
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > largest) {
    return Damaged();
  }
  if (st.st_size >= kHoleCheckFrom) {
    off_t hole = lseek(fd.get(), 0, SEEK_HOLE);
    if (hole >= 0 && hole < st.st_size) return Damaged();
  }
  uint32_t r =
      ReadAll(fd.get(), static_cast<size_t>(st.st_size), largest, image);
  if (r != kErrorSuccess) return r;
  *id = IdentityOf(st);
  // Whether our writer made a young version is asked only when it is read
  // again: a version read once costs no look at the record.
  Cache().Store(path, *id, *image, Settled(st));
  return kErrorSuccess;
}

// How stale the watch may leave a version whose file changed without a
// file call: one millisecond, a stat per file and millisecond at most,
// which a steady stream of gets does not notice (bench/README.md, "Get").
constexpr int64_t kRecheckNs = 1000000;

uint32_t ReadImageOrThrow(const std::string& path, size_t largest,
                          FileImagePtr* image, Identity* id,
                          bool watch = true) {
  *image = nullptr;
  SnapshotCache& cache = Cache();
  SnapshotPtr snapshot = cache.Find(path);
  // A version larger than this read takes is judged by the file itself.
  if (snapshot != nullptr && snapshot->image->bytes().size() > largest) {
    snapshot = nullptr;
  }
  if (snapshot != nullptr) {
    // What the stat below would answer, the watch knows already. A
    // writer's read under its lock always reads the watch's queue afresh.
    if (snapshot->ticket.valid()) {
      if (file_watch::Unchanged(snapshot->ticket, !watch)) {
        const int64_t now = MonotonicNs();
        bool fresh =
            now - snapshot->checked_ns.load(std::memory_order_relaxed) <
            kRecheckNs;
        if (!fresh) {
          struct stat st {};
          fresh = safe_open::Stat(path.c_str(), &st) == 0 &&
                  Same(snapshot->id, IdentityOf(st));
          if (fresh) {
            snapshot->checked_ns.store(now, std::memory_order_relaxed);
          }
        }
        if (fresh) {
          *image = snapshot->image;
          *id = snapshot->id;
          return kErrorSuccess;
        }
      }
      // The watch or the stat saw a change.
      cache.Drop(path, snapshot);
      return ReadFresh(path, largest, image, id);
    }
    // The ticket comes before the stat that confirms the version, so that
    // every change after that stat shows in the watch. A writer's own read
    // takes none: its version is about to be replaced.
    const uint32_t confirmed =
        snapshot->confirmed.load(std::memory_order_relaxed);
    file_watch::Ticket ticket;
    if (watch && confirmed >= 1) ticket = file_watch::Begin(path);
    struct stat st {};
    bool found = safe_open::Stat(path.c_str(), &st) == 0;
    int err = found ? 0 : errno;
    if (found && Same(snapshot->id, IdentityOf(st))) {
      // Bytes of a young version are trusted only when our writer made it:
      // another program may have changed it since within the same clock
      // tick, which leaves the identity as it was.
      if (!snapshot->vouched && !MadeByOurWriter(path, snapshot->id)) {
        cache.Drop(path, snapshot);
        return ReadFresh(path, largest, image, id);
      }
      const bool covered = ticket.Covers(st);
      if (!snapshot->vouched || covered) {
        cache.Store(path, snapshot->id, snapshot->image, true,
                    covered ? ticket : file_watch::Ticket{}, confirmed + 1);
      } else {
        snapshot->confirmed.fetch_add(1, std::memory_order_relaxed);
      }
      *image = snapshot->image;
      *id = IdentityOf(st);
      return kErrorSuccess;
    }
    cache.Drop(path, snapshot);
    if (!found && IsMissing(err)) return kErrorSuccess;
  }
  return ReadFresh(path, largest, image, id);
}

uint32_t WriteBytes(int fd, std::string_view bytes) {
  return WriteAll(fd, bytes.data(), bytes.size()) ? kErrorSuccess
                                                  : ErrorFromErrno(errno);
}

// Stamps the new version in `fd` (see snapshot_cache.h): the wall clock,
// or one nanosecond past the version it replaces when the clock is behind
// that. Answers the stamp in *stamp.
uint32_t Stamp(int fd, const FileImagePtr& current, const Identity& current_id,
               int64_t* stamp_out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t stamp = Nanoseconds(now);
  if (current != nullptr && stamp <= current_id.mtime_ns) {
    stamp = current_id.mtime_ns + 1;
  }
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = stamp / 1000000000;
  times[1].tv_nsec = stamp % 1000000000;
  if (futimens(fd, times) != 0) return ErrorFromErrno(errno);
  *stamp_out = stamp;
  return kErrorSuccess;
}

// Creates the temporary file afresh, so that whatever stood at its name (a
// killed writer's leftover, or a FIFO that would hold the open) is never
// written through: the name is free after every rename, and anything found
// there is removed first.
int CreateTemp(int dir_fd, const std::string& name) {
  constexpr int kFlags =
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir_fd, name.c_str(), kFlags, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
  return openat(dir_fd, name.c_str(), kFlags, 0600);
}

uint32_t UpdateOrThrow(const std::string& path, size_t largest,
                       ImageUpdater update) {
  PathParts parts = Split(path);
  if (parts.base.empty()) return kErrorInvalidParameter;
  uint64_t hash = HashName(parts.base);
  std::string temp_name;

  // The lock is released when `lock` goes, on every path below.
  WriterLocks::Held lock;
  FileImagePtr current;
  Identity current_id{};
  std::shared_ptr<FileImage> replacement;
  Fd temp;
  int64_t stamp = 0;
  for (int attempt = 0;; ++attempt) {
    // Whether the lock file is still the one its name leads to is asked
    // once, right before the rename, which is where it counts.
    uint32_t r =
        Locks().Acquire(parts.dir, hash, g_wait_ms.load(), &lock, false);
    if (r != kErrorSuccess) return r;
    r = ReadImageOrThrow(path, largest, &current, &current_id, false);
    if (r != kErrorSuccess) return r;
    replacement = nullptr;
    switch (update(current, &replacement)) {
      case Decision::kKeep:
        return kErrorSuccess;
      case Decision::kRefuse:
        return kErrorInvalidParameter;
      case Decision::kReplace:
        break;
    }
    if (replacement == nullptr) return kErrorInvalidParameter;
    // What no reader would take is never written.
    if (replacement->bytes().size() > largest) return Damaged();

    temp_name =
        TempName(parts.base, hash, static_cast<uint64_t>(lock.file().ino));
    temp.reset(CreateTemp(lock.dir_fd(), temp_name));
    r = temp.ok() ? kErrorSuccess : ErrorFromErrno(errno);
    // No fsync: these files hold session state on tmpfs and a registry of
    // diagnostics. What readers rely on is that the rename swaps whole
    // files; surviving a power failure is not asked of them, and an fsync
    // would cost more than the whole rest of the write.
    if (r == kErrorSuccess) r = WriteBytes(temp.get(), replacement->bytes());
    if (r == kErrorSuccess) r = Stamp(temp.get(), current, current_id, &stamp);
    // The folder may have been removed and made again since the lock file
    // was opened, or during the write: the version read is then not the
    // file's, and another writer may hold the new lock file. The write
    // starts again under that one (the update decides from what it reads
    // there); a failure in a removed folder has the same cause.
    bool named = lock.StillNamed();
    if (r == kErrorSuccess && named &&
        renameat(lock.dir_fd(), temp_name.c_str(), lock.dir_fd(),
                 std::string(parts.base).c_str()) != 0) {
      r = ErrorFromErrno(errno);
    }
    if (r == kErrorSuccess && named) break;
    if (temp.ok()) unlinkat(lock.dir_fd(), temp_name.c_str(), 0);
    temp.reset();
    if (named) return r;
    lock.Forsake();
    if (attempt == 2) return kErrorAccessDenied;
  }
  // The status after the rename, whose change time is the version's last:
  // it tells whether the file system kept the stamp to the nanosecond.
  struct stat st {};
  bool exact = fstat(temp.get(), &st) == 0 && Nanoseconds(st.st_mtim) == stamp;
  temp.reset();

  // The version we wrote is now the file (a rename changes none of device,
  // inode, size and modification time): keep it as the current snapshot,
  // so that the next read or write of this process need not read it back,
  // and record it for the other processes. The file is written whatever
  // happens here: running out of memory only costs the cache entry, never
  // the answer.
  if (exact) {
    try {
      Identity id = IdentityOf(st);
      Record record;
      record.name_hash = hash;
      record.generation = static_cast<uint64_t>(id.mtime_ns);
      record.id = id;
      unsigned char bytes[kRecordBytes];
      EncodeRecord(record, bytes);
      WriteRecordBytes(lock.file(), lock.hash(), bytes);
      Cache().Store(path, id, std::move(replacement), true);
    } catch (...) {
    }
  }
  return kErrorSuccess;
}

}  // namespace

uint32_t ReadImage(const std::string& path, FileImagePtr* image,
                   size_t largest) {
  try {
    Identity id{};
    return ReadImageOrThrow(path, largest, image, &id);
  } catch (...) {
    *image = nullptr;
    return kErrorNotEnoughMemory;
  }
}

uint32_t UpdateImage(const std::string& path, ImageUpdater update,
                     size_t largest) {
  try {
    return UpdateOrThrow(path, largest, update);
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t Update(const std::string& path, Updater update, size_t largest) {
  auto as_image = [&](const FileImagePtr& current,
                      std::shared_ptr<FileImage>* replacement) {
    std::string bytes;
    Decision d = update(current.get(), &bytes);
    if (d == Decision::kReplace) {
      *replacement = std::make_shared<FileImage>(std::move(bytes));
    }
    return d;
  };
  return UpdateImage(path, as_image, largest);
}

void SetCacheEnabled(bool enabled) {
  try {
    Cache().SetEnabled(enabled);
  } catch (...) {
    // Only the first call can allocate (the cache itself); nothing to undo.
  }
}

size_t SetCacheBudget(size_t bytes) {
  try {
    return Cache().SetBudget(bytes == 0 ? kDefaultBudget : bytes);
  } catch (...) {
    return 0;
  }
}

bool IsWatched(const std::string& path) {
  try {
    SnapshotPtr snapshot = Cache().Find(path);
    return snapshot != nullptr && snapshot->ticket.valid() &&
           file_watch::Unchanged(snapshot->ticket);
  } catch (...) {
    return false;
  }
}

void SetWatchEnabled(bool enabled) {
  try {
    file_watch::SetEnabledForTesting(enabled);
  } catch (...) {
  }
}

bool IsCached(const std::string& path) {
  try {
    SnapshotPtr snapshot = Cache().Find(path);
    return snapshot != nullptr &&
           (snapshot->vouched || MadeByOurWriter(path, snapshot->id));
  } catch (...) {
    return false;
  }
}

uint32_t WithWriterLock(const std::string& path, FunctionRef<void()> body) {
  try {
    PathParts parts = Split(path);
    if (parts.base.empty()) return kErrorInvalidParameter;
    WriterLocks::Held lock;
    uint32_t r = Locks().Acquire(parts.dir, HashName(parts.base),
                                 g_wait_ms.load(), &lock, true);
    if (r == kErrorSuccess) body();
    return r;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

void PrepareFork() {
  Shared* s = Shared::g_shared.IfMade();
  if (s != nullptr) {
    s->locks.LockForFork();
    s->cache.LockForFork();
    file_watch::LockForFork();
  }
  Shared::g_fork_locked = s;
}

void AfterFork(bool child) {
  Shared* s = Shared::g_fork_locked;
  Shared::g_fork_locked = nullptr;
  if (s == nullptr) return;
  file_watch::UnlockAfterFork(child);
  s->cache.UnlockAfterFork();
  s->locks.UnlockAfterFork(child);
}

void ReleaseForUnload() {
  // Closes every lock file and drops every cached version.
  Shared::g_shared.Free();
}

void SetWriterLockWaitForTesting(int ms) {
  g_wait_ms.store(ms > 0 ? ms : kWriterLockWaitMs);
}

}  // namespace zaridere::platform::atomic_file
