// SPDX-License-Identifier: MIT
#include "platform/posix/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "common/process_state.h"
#include "platform/posix/error.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/file_watch.h"
#include "platform/posix/fork_registry.h"
#include "platform/posix/lock_file.h"
#include "platform/posix/safe_open.h"
#include "platform/posix/snapshot_cache.h"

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

// Writers lock one byte of the folder's lock file, chosen by the file
// name's 64-bit hash: each of 2^40 hash values has a block of kLockBlock
// bytes from kLockBase on, whose first byte is the lock and whose next
// lock_file::kAges bytes are its waiters' line (lock_file::Place).
// Locks lie past the file's end and take no room, so the range is wide
// enough that two names of one folder share a byte about once in a
// trillion pairs; then they merely exclude each other. Nothing but the
// kernel's lock is kept for a lock, so a lock file that is truncated,
// zeroed or overwritten still excludes, and its holder's death frees it.
constexpr off_t kLockBase = off_t{1} << 40;
constexpr uint64_t kLockSpan = uint64_t{1} << 40;
constexpr off_t kLockBlock = 2 * lock_file::kAges;

// In its data, the lock file holds one record per record slot (the name's
// hash modulo kRecordSlots): the identity of the last version a writer of
// that name made, written under the name's lock after the rename. Ten
// 64-bit words, little-endian: a format mark, the file name's hash, the
// version's generation (its stamp, which counts up with every write of the
// file), device, inode, size, modification time, change time (after the
// rename), a check word over the words before it, and one spare. A record
// that is torn by a concurrent write, damaged, or of another name fails its
// check or its name and is ignored: its reader waits for the version to
// settle instead.
constexpr uint64_t kRecordSlots = uint64_t{1} << 16;
constexpr off_t kRecordBase = static_cast<off_t>(kRecordSlots);
constexpr size_t kRecordWords = 10;
constexpr size_t kRecordBytes = kRecordWords * 8;
constexpr uint64_t kRecordMark = 0x31524f5a'52455a41ull;  // "AZERZOR1"

off_t LockByte(uint64_t hash) {
  return kLockBase + kLockBlock * static_cast<off_t>(hash % kLockSpan);
}
off_t RecordAt(uint64_t hash) {
  return kRecordBase + static_cast<off_t>(hash % kRecordSlots) *
                           static_cast<off_t>(kRecordBytes);
}

uint64_t HashName(std::string_view name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The target's name in a temporary file's name of the form TempName makes
// (".name.<inode>.zrtmp"), or of the earlier form without the inode.
std::string_view TempTarget(std::string_view temp) {
  std::string_view inner = temp.substr(1, temp.size() - 7);
  if (inner.size() > 17 && inner[inner.size() - 17] == '.' &&
      inner.substr(inner.size() - 16).find_first_not_of(kHexDigits) ==
          std::string_view::npos) {
    return inner.substr(0, inner.size() - 17);
  }
  return inner;
}

// Closes its descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void PutWord(uint64_t v, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetWord(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}
uint64_t CheckWord(const uint64_t* words, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= words[i];
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  return h;
}

struct Record {
  uint64_t name_hash = 0;
  uint64_t generation = 0;
  Identity id{};
};

void EncodeRecord(const Record& r, unsigned char* out) {
  uint64_t w[kRecordWords] = {kRecordMark,
                              r.name_hash,
                              r.generation,
                              r.id.dev,
                              r.id.ino,
                              static_cast<uint64_t>(r.id.size),
                              static_cast<uint64_t>(r.id.mtime_ns),
                              static_cast<uint64_t>(r.id.ctime_ns),
                              0,
                              0};
  w[8] = CheckWord(w, 8);
  for (size_t i = 0; i < kRecordWords; ++i) PutWord(w[i], out + 8 * i);
}

bool DecodeRecord(const unsigned char* in, Record* r) {
  uint64_t w[kRecordWords];
  for (size_t i = 0; i < kRecordWords; ++i) w[i] = GetWord(in + 8 * i);
  if (w[0] != kRecordMark || w[8] != CheckWord(w, 8)) return false;
  r->name_hash = w[1];
  r->generation = w[2];
  r->id = {w[3], w[4], static_cast<int64_t>(w[5]), static_cast<int64_t>(w[6]),
           static_cast<int64_t>(w[7])};
  return true;
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

std::atomic<int> g_wait_ms{kWriterLockWaitMs};

// The stripe the calling thread holds while it writes, if any.
thread_local const std::mutex* t_held_stripe = nullptr;

// Threads of this process that write files of one folder exclude each
// other by one mutex per stripe of names (see WriterLocks).
constexpr size_t kStripes = 16;

// A folder's lock file, kept open by WriterLocks.
struct LockFile {
  Fd fd;
  std::string dir;
  // The lock file's identity, for comparing it with what its name leads
  // to: a name that leads to it also shows that it is still linked.
  dev_t dev = 0;
  ino_t ino = 0;
  // The folder itself, which a writer's temporary file and rename go
  // through: should the folder be removed and made again between a
  // writer's last check and its rename, the rename stays in the removed
  // folder instead of landing in the new one.
  Fd dir_fd;
  // The end of this process's turn (lock_file::InTurn) at each stripe's
  // locks, guarded by the stripe's mutex.
  int64_t turns[kStripes] = {};
};

// Takes the lock byte of `hash`, with its stripe's mutex held: 0, EAGAIN or
// ETIMEDOUT when it was not had within `wait_ms` (0: only when it is free),
// or another errno.
int LockName(LockFile& file, uint64_t hash, int wait_ms) {
  const off_t byte = LockByte(hash);
  return lock_file::LockInTurn(file.fd.get(), byte, byte + 1, wait_ms,
                               &file.turns[hash % kStripes]);
}

void UnlockName(const LockFile& file, uint64_t hash) {
  lock_file::Unlock(file.fd.get(), LockByte(hash));
}

// The record of `hash`'s slot: false when there is none to read.
bool ReadRecordBytes(const LockFile& file, uint64_t hash,
                     unsigned char (&bytes)[kRecordBytes]) {
  return pread(file.fd.get(), bytes, sizeof bytes, RecordAt(hash)) ==
         static_cast<ssize_t>(sizeof bytes);
}

void WriteRecordBytes(const LockFile& file, uint64_t hash,
                      const unsigned char (&bytes)[kRecordBytes]) {
  // A record that cannot be written only means that other processes wait
  // for the version to settle before they keep it.
  ssize_t written = pwrite(file.fd.get(), bytes, sizeof bytes, RecordAt(hash));
  (void)written;
}

// The writer locks of this process. A folder's lock file is opened once and
// kept open, which saves an open and a close per write. Open file
// description locks exclude other processes, but not the threads of this one
// that share the description, so threads also take a mutex of the name's
// stripe (chosen by the same hash).
class WriterLocks {
 public:
  static WriterLocks& Get();

  // One held lock; released when it is destroyed.
  class Held {
   public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    void Release() {
      if (stripe_ == nullptr) return;
      UnlockName(*file_, hash_);
      t_held_stripe = nullptr;
      stripe_->unlock();
      stripe_ = nullptr;
      file_ = nullptr;
    }
    const LockFile& file() const { return *file_; }
    // Releases the lock and closes its lock file, which its name no longer
    // leads to, so that the next lock opens the one it leads to now.
    void Forsake() {
      std::shared_ptr<LockFile> file = file_;
      Release();
      if (file != nullptr) WriterLocks::Get().Forget(file);
    }
    int dir_fd() const { return file_->dir_fd.get(); }
    // Whether the held lock file is still the one its name leads to; when
    // it is not, another writer may hold the new one.
    bool StillNamed() const {
      struct stat named {};
      std::string lock_path = file_->dir + "/" + kLockFileName;
      return safe_open::Stat(lock_path.c_str(), &named) == 0 &&
             named.st_ino == file_->ino && named.st_dev == file_->dev;
    }
    uint64_t hash() const { return hash_; }

   private:
    friend class WriterLocks;
    std::shared_ptr<LockFile> file_;
    std::mutex* stripe_ = nullptr;
    uint64_t hash_ = 0;
  };

  // Takes the lock of the file whose name hashes to `hash` in `dir`,
  // waiting at most the writer's wait. With `check_named`, a lock file that
  // its name no longer leads to is let go and the new one taken; without,
  // the caller checks before it relies on the lock (StillNamed).
  uint32_t Acquire(const std::string& dir, uint64_t hash, Held* held,
                   bool check_named) {
    std::mutex& stripe = stripes_[hash % kStripes];
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(g_wait_ms.load());
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint32_t error = kErrorSuccess;
      std::shared_ptr<LockFile> file = Open(dir, &error);
      if (file == nullptr) return error;
      // Threads of this process queue on the stripe; its holder is writing,
      // or waiting for the file lock no longer than the deadline below.
      stripe.lock();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int rc = left.count() > 0
                   ? LockName(*file, hash, static_cast<int>(left.count()))
                   : ETIMEDOUT;
      if (rc != 0) {
        stripe.unlock();
        return rc == EAGAIN || rc == ETIMEDOUT ? kWaitTimeout
                                               : ErrorFromErrno(rc);
      }
      held->file_ = file;
      held->stripe_ = &stripe;
      t_held_stripe = &stripe;
      held->hash_ = hash;
      // A lock file removed or replaced behind our back (say, with its
      // folder) protects nothing any more: others lock the one its name
      // leads to now. Start again with that.
      if (!check_named || held->StillNamed()) return kErrorSuccess;
      held->Release();
      Forget(file);
    }
    return kErrorAccessDenied;
  }

  // Lets go of a lock file that its name no longer leads to.
  void Forget(const std::shared_ptr<LockFile>& file) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i] == file) {
        files_.erase(files_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }

  // The folder's lock file, opened (and created) when not yet open here, or
  // null. The first open in a process also clears the folder of temporary
  // files that no live writer can still be writing.
  std::shared_ptr<LockFile> Open(const std::string& dir, uint32_t* error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : files_) {
        if (f->dir == dir) return f;
      }
    }
    // O_CREAT on the lock file in a missing folder fails with ENOENT: that
    // is the "missing directory" answer, and nothing has been created.
    Fd dir_fd(safe_open::OpenDirectory(dir.c_str()));
    if (!dir_fd.ok()) {
      *error = IsMissing(errno) ? kErrorPathNotFound : ErrorFromErrno(errno);
      return nullptr;
    }
    Fd fd(
        safe_open::OpenAt(dir_fd.get(), kLockFileName, O_RDWR | O_CREAT, 0600));
    if (!fd.ok()) {
      *error = IsMissing(errno) ? kErrorPathNotFound : ErrorFromErrno(errno);
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    auto file = std::make_shared<LockFile>();
    file->fd = std::move(fd);
    file->dir = dir;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->dir_fd = std::move(dir_fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : files_) {
        if (f->dir == dir) return f;  // another thread was quicker
      }
      if (files_.size() >= kMaxFolders) files_.erase(files_.begin());
      files_.push_back(file);
    }
    RemoveLeftovers(*file);
    return file;
  }

  // Around fork(): see Shared.
  void LockForFork() {
    for (std::mutex& m : stripes_) m.lock();
    mu_.lock();
  }
  void UnlockAfterFork(bool child) {
    if (child) {
      // The child's copies of the descriptors share the parent's open file
      // descriptions, so they would share its locks: the child opens its own.
      // Closing the copies leaves the parent's locks alone.
      files_.clear();
    }
    mu_.unlock();
    for (std::mutex& m : stripes_) m.unlock();
  }

 private:
  static constexpr size_t kMaxFolders = 8;

  // A writer killed between creating its temporary file and the rename
  // leaves the file behind. Temporary files are named after their target
  // (".name.<inode>.zrtmp", or ".name.zrtmp" from before) or after its hash
  // (".zrtmp-<hex>..."), so each one's lock byte is known: when that byte
  // can be had at once, no live writer is writing the file, and it goes.
  void RemoveLeftovers(LockFile& file) {
    int list_fd = fcntl(file.dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0) return;
    // The copy shares its offset with the folder's descriptor, which no
    // other call reads entries through.
    DIR* d = fdopendir(list_fd);
    if (d == nullptr) {
      close(list_fd);
      return;
    }
    rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() > 6 && name[0] == '.' &&
          (name.substr(name.size() - 6) == ".zrtmp" ||
           name.substr(0, 7) == ".zrtmp-")) {
        names.emplace_back(name);
      }
    }
    closedir(d);
    for (const std::string& name : names) {
      uint64_t hash = 0;
      if (name.compare(0, 7, ".zrtmp-") == 0) {
        hash = std::strtoull(name.c_str() + 7, nullptr, 16);
      } else {
        hash = HashName(TempTarget(name));
      }
      std::mutex& stripe = stripes_[hash % kStripes];
      // This thread may hold a stripe itself (a folder opened again while
      // it writes): trying that one again would be undefined.
      if (&stripe == t_held_stripe || !stripe.try_lock()) continue;
      if (LockName(file, hash, 0) == 0) {
        unlinkat(file.dir_fd.get(), name.c_str(), 0);
        UnlockName(file, hash);
      }
      stripe.unlock();
    }
  }

  std::mutex mu_;  // guards files_
  std::vector<std::shared_ptr<LockFile>> files_;
  std::mutex stripes_[kStripes];
};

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
WriterLocks& WriterLocks::Get() { return Shared::Get().locks; }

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
  uint32_t error = kErrorSuccess;
  std::shared_ptr<LockFile> file = WriterLocks::Get().Open(parts.dir, &error);
  if (file == nullptr) return false;
  uint64_t hash = HashName(parts.base);
  unsigned char bytes[kRecordBytes];
  if (!ReadRecordBytes(*file, hash, bytes)) {
    return false;
  }
  Record r;
  if (!DecodeRecord(bytes, &r) || r.name_hash != hash) return false;
  return Same(r.id, id);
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
    return ErrorFromErrno(errno == EPERM ? EACCES : errno);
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
  if (SnapshotPtr snapshot = cache.Find(path)) {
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

// The temporary file of a target. Writers of one target hold its lock, so
// one name per target and lock file suffices; a writer killed before its
// rename leaves it behind, and the next writer of that target removes it
// and makes it afresh (CreateTemp), or the next process to write in the
// folder removes it (see RemoveLeftovers). Such a leftover never was the
// target, so no reader can know it. The name carries the lock file's inode:
// a writer that still holds the lock of a lock file that was removed (and
// made again) excludes nobody who holds the new one, and with a shared name
// it would remove the other's file and make its own in its place, which
// the other would then rename over the target as if it were its own.
std::string TempName(std::string_view base, uint64_t hash, uint64_t lock_ino) {
  constexpr size_t kMaxFileName = 255;
  constexpr char kSuffix[] = ".zrtmp";
  auto hex = [](std::string* out, uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4)
      *out += kHexDigits[(v >> shift) & 15];
  };
  if (1 + base.size() + 17 + sizeof kSuffix - 1 <= kMaxFileName) {
    std::string name = ".";
    name.append(base);
    name += '.';
    hex(&name, lock_ino);
    name.append(kSuffix);
    return name;
  }
  // A name that is already long gets a hashed one. Names that share it
  // share their lock byte too (the byte comes from the same hash).
  std::string name = ".zrtmp-";
  hex(&name, hash);
  name += '-';
  hex(&name, lock_ino);
  return name;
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
    uint32_t r = WriterLocks::Get().Acquire(parts.dir, hash, &lock, false);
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
    uint32_t r = WriterLocks::Get().Acquire(parts.dir, HashName(parts.base),
                                            &lock, true);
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
