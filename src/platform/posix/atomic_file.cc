#include "platform/posix/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/platform.h"
#include "platform/posix/error.h"

namespace zaridere::platform::atomic_file {

namespace {

// The snapshot cache keeps the bytes of recently read and written files.
//
// Why a cached image can never be stale: every cached image holds an open
// descriptor of the very inode its bytes were read from (or, after our own
// write, of the inode we wrote and renamed into place). While that
// descriptor is open the inode cannot be freed, so its (device, inode)
// number cannot be handed to another file. A hit requires stat(path) to
// answer that same (device, inode): the path then still names the inode we
// read, and since our writers never change a file in place (they write a new
// inode and rename it over), its bytes are the ones we hold. The size and
// both time stamps must match too; that catches in-place edits by other
// programs (which are not atomic anyway, so no reader could rely on them),
// and it covers the one way a live inode number can repeat, the 32-bit
// wrap of tmpfs inode numbers, which needs 2^32 file creations and so lands
// on a later change time. (device, inode, size, mtime) alone, without the
// pinning descriptor, is not enough: a replaced file's inode is freed by the
// rename and the next new file may get the same number within one tick of
// the coarse file-system clock.
//
// A missing file, or stat answering another inode, is a miss: the file is
// read again. A reader thus costs one stat() when the file did not change.
constexpr size_t kMaxCachedBytes = size_t{1} << 20;
constexpr size_t kMaxCachedFiles = 8;

// Writers lock one byte of the folder's lock file, chosen by a hash of the
// file name, so that writers of different files rarely wait for each other.
// Two names with the same slot merely share a lock.
constexpr uint64_t kLockSlots = uint64_t{1} << 20;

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
  timespec mtime;
  timespec ctime;
};

Identity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Same(const Identity& a, const Identity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

// One cached version of a file, pinning its inode (see above).
struct Snapshot {
  Snapshot(Fd pin_fd, const Identity& id_in, FileImagePtr image_in)
      : pin(std::move(pin_fd)), id(id_in), image(std::move(image_in)) {}
  Fd pin;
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

  // Keeps the image of the inode that `pin` is open on; closes `pin` when
  // the image is not worth keeping.
  void Store(const std::string& path, Fd pin, const Identity& id,
             FileImagePtr image) {
    if (!enabled() || image->bytes().size() > kMaxCachedBytes) return;
    auto snapshot =
        std::make_shared<const Snapshot>(std::move(pin), id, std::move(image));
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
// stripe (slots that share a lock byte share a stripe too).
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
    std::mutex& stripe = stripes_[hash % kStripes];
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

// The uncached read: open, fstat, read; the descriptor goes to the cache.
uint32_t ReadFresh(const std::string& path, FileImagePtr* image) {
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
  SnapshotCache::Get().Store(path, std::move(fd), IdentityOf(st), *image);
  return kErrorSuccess;
}

uint32_t ReadImageOrThrow(const std::string& path, FileImagePtr* image) {
  *image = nullptr;
  SnapshotCache& cache = SnapshotCache::Get();
  if (SnapshotPtr snapshot = cache.Find(path)) {
    // `snapshot` keeps its inode pinned until this comparison is done.
    struct stat st {};
    bool found = stat(path.c_str(), &st) == 0;
    int err = found ? 0 : errno;
    if (found && Same(snapshot->id, IdentityOf(st))) {
      *image = snapshot->image;
      return kErrorSuccess;
    }
    cache.Drop(path, snapshot);
    if (!found && IsMissing(err)) return kErrorSuccess;
  }
  return ReadFresh(path, image);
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
// leftover never was the target, so no reader can have it open.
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
  r = ReadImageOrThrow(path, &current);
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
  if (r == kErrorSuccess && rename(temp_path.c_str(), path.c_str()) != 0) {
    r = ErrorFromErrno(errno);
  }
  if (r != kErrorSuccess) {
    unlink(temp_path.c_str());
    return r;
  }

  // The inode we wrote is now the file: keep it as the current snapshot, so
  // that the next read or write of this process need not read it back. The
  // rename changed its ctime, hence the fstat after it.
  struct stat st {};
  if (fstat(temp.get(), &st) == 0) {
    auto image =
        std::make_shared<const FileImage>(std::move(replacement), form);
    SnapshotCache::Get().Store(path, std::move(temp), IdentityOf(st),
                               std::move(image));
  }
  return kErrorSuccess;
}

}  // namespace

uint32_t ReadImage(const std::string& path, FileImagePtr* image) {
  try {
    return ReadImageOrThrow(path, image);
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
