// SPDX-License-Identifier: MIT
#include "platform/posix/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/platform.h"
#include "common/process_state.h"
#include "platform/posix/error.h"
#include "platform/posix/fork_registry.h"

namespace zaridere::platform::safe_open {

namespace {

// The base folder as it was checked, with the descriptor every path below
// it is resolved through. Shared by the calls that use it, so that a base
// replaced meanwhile stays open until the last of them is done.
struct Base {
  Base(std::string p, int f) : path(std::move(p)), fd(f) {}
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  ~Base() {
    if (fd >= 0) close(fd);
  }
  std::string path;
  int fd;
};
using BasePtr = std::shared_ptr<const Base>;

// The process's state lives in one heap block that no exit handler frees:
// the unload step, which at exit runs after every static destructor and
// thread-local destructor, still resolves its paths through the base. A
// thread-local with a destructor would also keep a dlclose() from
// unmapping the library, so none is used.
struct State {
  State() { fork_registry::Install(); }
  std::mutex mu;  // guards base; held for a pointer copy at most
  BasePtr base;
  // Moves on, under mu, whenever base is replaced.
  std::atomic<uint64_t> generation{1};
};
ProcessState<State> g_state;
// The state whose mutex the fork handlers hold (they run under the fork
// registry's own lock), so that a state made meanwhile is not unlocked.
State* g_fork_locked = nullptr;

State& S() { return g_state.Get(); }

// openat2 is tried until the kernel says it has none.
std::atomic<bool> g_openat2{true};

// Replaces the base; the caller holds S().mu. Answers the base replaced, to
// be released after the mutex.
BasePtr PublishLocked(BasePtr fresh) {
  BasePtr old = std::move(S().base);
  S().base = std::move(fresh);
  S().generation.fetch_add(1, std::memory_order_release);
  return old;
}

// The base every path below it is resolved through now, or null; *keep
// holds it until the caller lets it go, so a base replaced meanwhile stays
// open for the call that uses it. The mutex and the counted copy cost
// nothing measurable beside the open's system calls: safe_open_bench's
// open below the base took 2.0 to 2.1 us on one thread and 1.7 to 1.9 us
// on eight, as with a per-thread copy before (two runs each, 15 cores).
const Base* CurrentBase(BasePtr* keep) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  *keep = s.base;
  return keep->get();
}

// Every open adds these: no call waits on a FIFO or device, no link at the
// last level is followed, no descriptor reaches a program we exec.
constexpr int kAlways = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The part of `path` below the base ("" for the base itself, with or
// without a trailing '/'), or null when it does not lie below it.
const char* Below(const Base& base, const char* path) {
  const size_t n = base.path.size();
  if (std::strncmp(path, base.path.c_str(), n) != 0 || path[n] != '/') {
    return nullptr;
  }
  const char* rest = path + n;
  while (*rest == '/') ++rest;
  return rest;
}

// Whether a relative name climbs out of its folder: such a name is never
// one of ours, and the resolution by levels would follow it.
bool Climbs(std::string_view name) {
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

int ResolveByLevels(int dir_fd, const char* name, int flags, mode_t mode) {
  std::string_view rest = name;
  int cur = dir_fd;
  int owned = -1;
  for (;;) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    size_t slash = rest.find('/');
    std::string level(rest.substr(0, slash));
    std::string_view after = slash == std::string_view::npos
                                 ? std::string_view()
                                 : rest.substr(slash);
    while (!after.empty() && after.front() == '/') after.remove_prefix(1);
    if (after.empty()) {
      // The last level: a trailing '/' asks for a folder.
      int f = flags;
      if (slash != std::string_view::npos) f |= O_DIRECTORY;
      int fd = openat(cur, level.empty() ? "." : level.c_str(), f, mode);
      int err = errno;
      if (owned >= 0) close(owned);
      errno = err;
      return fd;
    }
    int next = openat(cur, level.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (owned >= 0) close(owned);
    if (next < 0) {
      // A link where a folder belongs is refused as a link.
      errno = err;
      return -1;
    }
    owned = cur = next;
    rest = after;
  }
}

// Opens `name` beneath `dir_fd` through no link.
int OpenBeneath(int dir_fd, const char* name, int flags, mode_t mode) {
  if (Climbs(name)) {
    errno = EXDEV;
    return -1;
  }
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) mode = 0;
  if (g_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere raced the resolution; it is safe to ask
      // again.
      if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
      if (errno == EPERM) {
        // A sandbox's filter answers EPERM for a call it does not know
        // (an open would answer EACCES, or the same EPERM by levels). When
        // the levels succeed, the filter it was: they serve from now on.
        int fd2 = ResolveByLevels(dir_fd, name, flags, mode);
        if (fd2 >= 0) g_openat2.store(false, std::memory_order_relaxed);
        return fd2;
      }
      if (errno != ENOSYS) return -1;
      g_openat2.store(false, std::memory_order_relaxed);
      break;
    }
  }
  return ResolveByLevels(dir_fd, name, flags, mode);
}

// Whether a base whose descriptor no longer has a name was made again under
// its path: then it takes the new one's place and the call is tried again.
// `base` may be gone once this answers true; *keep as for CurrentBase.
bool Renewed(const Base* base, BasePtr* keep) {
  struct stat st {};
  if (fstat(base->fd, &st) != 0 || st.st_nlink > 0) return false;
  if (AdoptBase(base->path) != kErrorSuccess) return false;
  // Held while it is compared with the base that replaced it.
  BasePtr pin = *keep;
  const Base* now = CurrentBase(keep);
  return now != nullptr && now != pin.get();
}

// Checks a newly opened descriptor: a file must be a regular one.
int Checked(int fd, int flags, struct stat* out = nullptr) {
  if (fd < 0 || (flags & O_DIRECTORY) != 0) return fd;
  struct stat st {};
  struct stat* at = out != nullptr ? out : &st;
  if (fstat(fd, at) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(at->st_mode)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Runs `op` on (folder descriptor, name) for `path`: beneath the base when
// the path lies below it (the folder of its last level, resolved through no
// link, when `parent` is set; else the base itself with the whole relative
// name), by name otherwise.
template <typename Op>
int Run(const char* path, bool parent, Op op) {
  // `keep` holds the base until Renewed, after which only the new one is
  // used.
  BasePtr keep;
  for (const Base* base = CurrentBase(&keep);;) {
    const char* rest = base != nullptr ? Below(*base, path) : nullptr;
    if (rest == nullptr || *rest == '\0') return op(AT_FDCWD, path);
    if (base->fd < 0) {
      errno = EACCES;
      return -1;
    }
    if (Climbs(rest)) {
      errno = EXDEV;
      return -1;
    }
    int r;
    if (parent) {
      std::string_view name = rest;
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
      size_t slash = name.rfind('/');
      if (slash == std::string_view::npos) {
        r = op(base->fd, std::string(name).c_str());
      } else {
        std::string folder(name.substr(0, slash));
        int dir = OpenBeneath(base->fd, folder.c_str(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (dir < 0) {
          r = -1;
        } else {
          r = op(dir, std::string(name.substr(slash + 1)).c_str());
          int err = errno;
          close(dir);
          errno = err;
        }
      }
    } else {
      r = op(base->fd, rest);
    }
    if (r >= 0 || errno != ENOENT || !Renewed(base, &keep)) return r;
    base = CurrentBase(&keep);
  }
}

}  // namespace

uint32_t AdoptBase(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | kAlways);
  if (fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? kErrorAccessDenied
                                              : ErrorFromErrno(errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    uint32_t r = ErrorFromErrno(errno);
    close(fd);
    return r;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    close(fd);
    return kErrorAccessDenied;
  }
  BasePtr fresh;
  try {
    fresh = std::make_shared<const Base>(path, fd);
  } catch (...) {
    close(fd);
    return kErrorNotEnoughMemory;
  }
  BasePtr doomed;  // released after the mutex
  std::lock_guard<std::mutex> lock(S().mu);
  const BasePtr& now = S().base;
  struct stat held {};
  if (now != nullptr && now->path == path && fstat(now->fd, &held) == 0 &&
      held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
    return kErrorSuccess;  // `fresh` closes its descriptor
  }
  doomed = PublishLocked(std::move(fresh));
  return kErrorSuccess;
}

void RefuseBase(const std::string& path) {
  BasePtr doomed;
  try {
    BasePtr refused = std::make_shared<const Base>(path, -1);
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().base != nullptr && S().base->path == path) return;
    doomed = PublishLocked(std::move(refused));
  } catch (...) {
  }
}

int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) {
  return Checked(OpenBeneath(dir_fd, name, flags | kAlways, mode),
                 flags | kAlways);
}

int Open(const char* path, int flags, mode_t mode) {
  return Open(path, flags, mode, nullptr);
}

int Open(const char* path, int flags, mode_t mode, struct stat* st) {
  flags |= kAlways;
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) mode = 0;
  int fd = Run(path, false, [&](int dir, const char* name) {
    return dir == AT_FDCWD ? open(name, flags, mode)
                           : OpenBeneath(dir, name, flags, mode);
  });
  return Checked(fd, flags, st);
}

int OpenDirectory(const char* path) {
  return Open(path, O_RDONLY | O_DIRECTORY);
}

DIR* OpenDirectoryStream(const char* path) {
  int fd = OpenDirectory(path);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return dir;
}

int Stat(const char* path, struct stat* st) {
  return Run(path, false, [&](int dir, const char* name) {
    return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  });
}

int Unlink(const char* path) {
  return Run(path, true,
             [](int dir, const char* name) { return unlinkat(dir, name, 0); });
}

int MakeDirectory(const char* path, mode_t mode) {
  return Run(path, true, [&](int dir, const char* name) {
    return mkdirat(dir, name, mode);
  });
}

uint64_t BaseGeneration() {
  return S().generation.load(std::memory_order_acquire);
}

int OpenFolderBelowBase(const char* path, std::string* name,
                        uint64_t* generation) {
  *generation = S().generation.load(std::memory_order_acquire);
  BasePtr keep;
  const Base* base = CurrentBase(&keep);
  if (base == nullptr || base->fd < 0) return -1;
  const char* rest = Below(*base, path);
  if (rest == nullptr) return -1;
  std::string_view r = rest;
  size_t slash = r.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 >= r.size() ||
      r.find('/', slash + 1) != std::string_view::npos) {
    return -1;
  }
  std::string_view folder = r.substr(0, slash);
  std::string_view last = r.substr(slash + 1);
  if (folder == "." || folder == ".." || last == "." || last == "..") {
    return -1;
  }
  name->assign(last);
  return OpenBeneath(base->fd, std::string(folder).c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

// A fork while another thread copies the pointer would leave the child's
// mutex held for ever, so the fork handlers take it.
void PrepareFork() {
  State* s = g_state.IfMade();
  if (s != nullptr) s->mu.lock();
  g_fork_locked = s;
}

void AfterFork() {
  if (g_fork_locked != nullptr) g_fork_locked->mu.unlock();
  g_fork_locked = nullptr;
}

void ReleaseForUnload() {
  g_state.Free();  // closes the base's descriptor
}

void ForgetBaseForTesting() {
  BasePtr doomed;
  std::lock_guard<std::mutex> lock(S().mu);
  doomed = PublishLocked(nullptr);
}

void SetOpenat2ForTesting(bool enabled) {
  g_openat2.store(enabled, std::memory_order_relaxed);
}

}  // namespace zaridere::platform::safe_open
