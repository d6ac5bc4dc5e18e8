#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/platform.h"
#include "platform/posix/error.h"

namespace zaridere::platform::atomic_file {

namespace {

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
// - A version read from the disk is kept only once its change time lies at
//   least one time-stamp step (10 ms; 2 s on file systems without
//   sub-second times) behind the kernel's coarse clock. Every later change
//   of that path, by anyone, in place or by a new file, then gets a later
//   change time, which nobody can set by hand.
// - A version this process just wrote is younger than that. Our writers
//   stamp every version they make, under the writer lock and before the
//   rename, with a fresh reading of the fine-grained wall clock (or one
//   nanosecond past the version it replaces, should the clock be behind
//   that), and such a version is kept, and compared without its change time,
//   only when the file system stored the stamp to the nanosecond. Two of our
//   stamps for one path never meet: each is later than the one before, and a
//   version made after the file was removed carries a new clock reading. A
//   time the kernel sets is another instant too. Only a program that edits
//   the file outside the lock and copies our stamp onto it, or a wall clock
//   set back onto the very nanosecond of an earlier stamp, could still meet
//   one.
//
// Removal shows as a failing stat. Readers hold no descriptors: the cache
// keeps bytes only, at most kMaxCachedFiles files of kMaxCachedBytes each.
constexpr size_t kMaxCachedBytes = size_t{1} << 20;
constexpr size_t kMaxCachedFiles = 8;

// Writers lock one byte of the folder's lock file, chosen by a hash of the
// file name, so that writers of different files rarely wait for each other.
// Names with the same slot merely share a lock.
constexpr uint64_t kLockSlots = uint64_t{1} << 16;

uint64_t HashName(std::string_view name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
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

// A folder's lock file, kept open by WriterLocks.
struct LockFile {
  Fd fd;
  std::string dir;
};

struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;  // kUnknownTime for a version this process wrote
};

// A version this process wrote is told apart by its stamped modification
// time (see above); its change time, which the rename sets, is not needed.
constexpr int64_t kUnknownTime = INT64_MIN;

int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

Identity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
          Nanoseconds(st.st_ctim)};
}

// Whether stat answered the identity `cached` holds.
bool Same(const Identity& cached, const Identity& now) {
  return cached.dev == now.dev && cached.ino == now.ino &&
         cached.size == now.size && cached.mtime_ns == now.mtime_ns &&
         (cached.ctime_ns == kUnknownTime || cached.ctime_ns == now.ctime_ns);
}

// Whether every later change of the file must get a later change time (see
// above): its change time is a time-stamp step behind the coarse clock.
bool Settled(const struct stat& st) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  int64_t step = whole_seconds ? 2000000000 : 10000000;
  return Nanoseconds(st.st_ctim) + step <= Nanoseconds(now);
}

// One cached version of a file.
struct Snapshot {
  Identity id;
  FileImagePtr image;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

class SnapshotCache {
 public:
  static SnapshotCache& Get();

  // Around fork(): see Shared.
  void LockForFork() { mu_.lock(); }
  void UnlockAfterFork() { mu_.unlock(); }

  // The cached snapshot of `path`, or null. The caller validates it.
  SnapshotPtr Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry& e : entries_) {
      if (e.path == path) {
        e.used = ++tick_;
        return e.snapshot;
      }
    }
    return nullptr;
  }

  // Forgets `snapshot` if it is still the one cached for `path`.
  void Drop(const std::string& path, const SnapshotPtr& snapshot) {
    SnapshotPtr doomed;  // closed after the mutex is released
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == path && entries_[i].snapshot == snapshot) {
        doomed = std::move(entries_[i].snapshot);
        entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }

  // Keeps the image of the version with that identity.
  void Store(const std::string& path, const Identity& id, FileImagePtr image) {
    if (!enabled() || image->bytes().size() > kMaxCachedBytes) return;
    auto snapshot = std::make_shared<const Snapshot>(Snapshot{id, image});
    SnapshotPtr doomed;
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return;
    for (Entry& e : entries_) {
      if (e.path == path) {
        doomed = std::move(e.snapshot);
        e.snapshot = std::move(snapshot);
        e.used = ++tick_;
        return;
      }
    }
    if (entries_.size() >= kMaxCachedFiles) {
      size_t oldest = 0;
      for (size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].used < entries_[oldest].used) oldest = i;
      }
      doomed = std::move(entries_[oldest].snapshot);
      entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(oldest));
    }
    entries_.push_back({path, std::move(snapshot), ++tick_});
  }

  bool enabled() {
    std::lock_guard<std::mutex> lock(mu_);
    return enabled_;
  }

  void SetEnabled(bool enabled) {
    std::vector<Entry> doomed;
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = enabled;
    if (!enabled) doomed.swap(entries_);
  }

 private:
  struct Entry {
    std::string path;
    SnapshotPtr snapshot;
    uint64_t used;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t tick_ = 0;
  bool enabled_ = true;
};

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// The writer locks of this process. A folder's lock file is opened once and
// kept open, which saves an open and a close per write. Open file
// description locks exclude other processes, but not the threads of this one
// that share the description, so threads also take a mutex of the slot's
// stripe (names that share a slot share a stripe too).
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
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = slot_;
      fl.l_len = 1;
      fcntl(file_->fd.get(), F_OFD_SETLK, &fl);
      stripe_->unlock();
      stripe_ = nullptr;
      file_ = nullptr;
    }

   private:
    friend class WriterLocks;
    std::shared_ptr<LockFile> file_;
    std::mutex* stripe_ = nullptr;
    off_t slot_ = 0;
  };

  // Takes the lock of the file whose name hashes to `hash` in `dir`.
  uint32_t Acquire(const std::string& dir, uint64_t hash, Held* held) {
    off_t slot = static_cast<off_t>(hash % kLockSlots);
    std::mutex& stripe = stripes_[hash % kLockSlots % kStripes];
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint32_t error = kErrorSuccess;
      std::shared_ptr<LockFile> file = Open(dir, &error);
      if (file == nullptr) return error;
      stripe.lock();
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = slot;
      fl.l_len = 1;
      int rc;
      while ((rc = fcntl(file->fd.get(), F_OFD_SETLKW, &fl)) != 0 &&
             errno == EINTR) {
      }
      if (rc != 0) {
        error = ErrorFromErrno(errno);
        stripe.unlock();
        return error;
      }
      held->file_ = file;
      held->stripe_ = &stripe;
      held->slot_ = slot;
      // A lock file removed behind our back (say, with its folder) protects
      // nothing any more: others open the new one. Start again with that.
      struct stat st {};
      if (fstat(file->fd.get(), &st) == 0 && st.st_nlink > 0) {
        return kErrorSuccess;
      }
      held->Release();
      Forget(file);
    }
    return kErrorAccessDenied;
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
  static constexpr size_t kStripes = 16;
  static constexpr size_t kMaxFolders = 8;

  // The folder's lock file, opened (and created) when not yet open here.
  std::shared_ptr<LockFile> Open(const std::string& dir, uint32_t* error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : files_) {
        if (f->dir == dir) return f;
      }
    }
    // O_CREAT on the lock file in a missing folder fails with ENOENT: that
    // is the "missing directory" answer, and nothing has been created.
    std::string lock_path = dir + "/" + kLockFileName;
    Fd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
               0600));
    if (!fd.ok()) {
      *error = IsMissing(errno) ? kErrorPathNotFound : ErrorFromErrno(errno);
      return nullptr;
    }
    auto file = std::make_shared<LockFile>(LockFile{std::move(fd), dir});
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : files_) {
      if (f->dir == dir) return f;  // another thread was quicker
    }
    if (files_.size() >= kMaxFolders) files_.erase(files_.begin());
    files_.push_back(file);
    return file;
  }

  void Forget(const std::shared_ptr<LockFile>& file) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i] == file) {
        files_.erase(files_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }

  std::mutex mu_;  // guards files_
  std::vector<std::shared_ptr<LockFile>> files_;
  std::mutex stripes_[kStripes];
};

// Both process-wide objects, made together so that one fork handler can take
// their mutexes in the order the code nests them (a stripe, then the cache);
// a child made by fork() while another thread held one would otherwise find
// it locked forever.
struct Shared {
  Shared() {
    pthread_atfork(
        [] {
          Get().locks.LockForFork();
          Get().cache.LockForFork();
        },
        [] {
          Get().cache.UnlockAfterFork();
          Get().locks.UnlockAfterFork(false);
        },
        [] {
          Get().cache.UnlockAfterFork();
          Get().locks.UnlockAfterFork(true);
        });
  }
  static Shared& Get() {
    static Shared* shared = new Shared();  // never destroyed
    return *shared;
  }
  WriterLocks locks;
  SnapshotCache cache;
};

SnapshotCache& SnapshotCache::Get() { return Shared::Get().cache; }
WriterLocks& WriterLocks::Get() { return Shared::Get().locks; }

// Reads the whole file. `hint` is its size from fstat; a regular file's
// read comes back short only at its end, so one read() usually suffices.
uint32_t ReadAll(int fd, size_t hint, FileImagePtr* image) {
  size_t capacity = hint + 1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[capacity]);
  if (!buf) return kErrorNotEnoughMemory;
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buf.get() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    used += static_cast<size_t>(n);
    if (used < capacity) break;
    // The file grew since fstat: make room and read on.
    size_t bigger = capacity * 2;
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
uint32_t ReadFresh(const std::string& path, FileImagePtr* image, Identity* id) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (IsMissing(errno)) return kErrorSuccess;
    return ErrorFromErrno(errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  uint32_t r = ReadAll(fd.get(), static_cast<size_t>(st.st_size), image);
  if (r != kErrorSuccess) return r;
  *id = IdentityOf(st);
  if (Settled(st)) SnapshotCache::Get().Store(path, *id, *image);
  return kErrorSuccess;
}

uint32_t ReadImageOrThrow(const std::string& path, FileImagePtr* image,
                          Identity* id) {
  *image = nullptr;
  SnapshotCache& cache = SnapshotCache::Get();
  if (SnapshotPtr snapshot = cache.Find(path)) {
    struct stat st {};
    bool found = stat(path.c_str(), &st) == 0;
    int err = found ? 0 : errno;
    if (found && Same(snapshot->id, IdentityOf(st))) {
      *image = snapshot->image;
      *id = snapshot->id;
      return kErrorSuccess;
    }
    cache.Drop(path, snapshot);
    if (!found && IsMissing(err)) return kErrorSuccess;
  }
  return ReadFresh(path, image, id);
}

uint32_t WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kErrorSuccess;
}

// The temporary file of a target. Writers of one target hold its lock, so
// one fixed name per target suffices; a writer killed before its rename
// leaves it behind, and the next writer truncates and reuses it. Such a
// leftover never was the target, so no reader can know it.
std::string TempName(std::string_view base, uint64_t hash) {
  constexpr size_t kMaxFileName = 255;
  constexpr char kSuffix[] = ".zrtmp";
  if (1 + base.size() + sizeof kSuffix - 1 <= kMaxFileName) {
    std::string name = ".";
    name.append(base);
    name.append(kSuffix);
    return name;
  }
  // A name that is already long gets a hashed one. Names that share it
  // share their lock slot too (the slot comes from the same hash).
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".zrtmp-";
  for (int shift = 60; shift >= 0; shift -= 4)
    name += kHex[(hash >> shift) & 15];
  return name;
}

// Stamps the new version in `fd` (see the cache's comment): the wall clock,
// or one nanosecond past the version it replaces when the clock is behind
// that. *st receives the new version's status, *exact whether the file
// system stored the stamp to the nanosecond.
uint32_t Stamp(int fd, const FileImagePtr& current, const Identity& current_id,
               struct stat* st, bool* exact) {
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
  if (futimens(fd, times) != 0 || fstat(fd, st) != 0) {
    return ErrorFromErrno(errno);
  }
  *exact = Nanoseconds(st->st_mtim) == stamp;
  return kErrorSuccess;
}

uint32_t UpdateOrThrow(const std::string& path, Updater update, uint32_t form) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : path.substr(0, slash);
  std::string_view base =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.empty()) return kErrorInvalidParameter;
  uint64_t hash = HashName(base);

  WriterLocks::Held lock;
  uint32_t r = WriterLocks::Get().Acquire(dir, hash, &lock);
  if (r != kErrorSuccess) return r;
  // The lock is released when `lock` goes, on every path below.

  FileImagePtr current;
  Identity current_id{};
  r = ReadImageOrThrow(path, &current, &current_id);
  if (r != kErrorSuccess) return r;
  std::string replacement;
  switch (update(current.get(), &replacement)) {
    case Decision::kKeep:
      return kErrorSuccess;
    case Decision::kRefuse:
      return kErrorInvalidParameter;
    case Decision::kReplace:
      break;
  }

  std::string temp_path = dir + "/" + TempName(base, hash);
  Fd temp(open(temp_path.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp.ok()) return ErrorFromErrno(errno);
  // No fsync: these files hold session state on tmpfs and a registry of
  // diagnostics. What readers rely on is that the rename swaps whole files;
  // surviving a power failure is not asked of them, and an fsync would cost
  // more than the whole rest of the write.
  r = WriteAll(temp.get(), replacement);
  struct stat st {};
  bool exact = false;
  if (r == kErrorSuccess) {
    r = Stamp(temp.get(), current, current_id, &st, &exact);
  }
  if (r == kErrorSuccess && rename(temp_path.c_str(), path.c_str()) != 0) {
    r = ErrorFromErrno(errno);
  }
  if (r != kErrorSuccess) {
    unlink(temp_path.c_str());
    return r;
  }

  // The version we wrote is now the file (a rename changes none of device,
  // inode, size and modification time): keep it as the current snapshot,
  // so that the next read or write of this process need not read it back.
  // The file is written whatever happens here: running out of memory only
  // costs the cache entry, never the answer.
  if (exact) {
    try {
      Identity id = IdentityOf(st);
      id.ctime_ns = kUnknownTime;
      auto image =
          std::make_shared<const FileImage>(std::move(replacement), form);
      SnapshotCache::Get().Store(path, id, std::move(image));
    } catch (...) {
    }
  }
  return kErrorSuccess;
}

}  // namespace

uint32_t ReadImage(const std::string& path, FileImagePtr* image) {
  try {
    Identity id{};
    return ReadImageOrThrow(path, image, &id);
  } catch (...) {
    *image = nullptr;
    return kErrorNotEnoughMemory;
  }
}

uint32_t Update(const std::string& path, Updater update, uint32_t form) {
  try {
    return UpdateOrThrow(path, update, form);
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

void SetCacheEnabled(bool enabled) {
  try {
    SnapshotCache::Get().SetEnabled(enabled);
  } catch (...) {
    // Only the first call can allocate (the cache itself); nothing to undo.
  }
}

}  // namespace zaridere::platform::atomic_file
