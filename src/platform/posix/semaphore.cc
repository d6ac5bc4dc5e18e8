// SPDX-License-Identifier: MIT
// Named semaphores and the named mutex, built from open file description
// (OFD) locks on one lock file per name in <base>/locks.
//
// Every handle is one open(O_RDWR | O_CREAT | O_CLOEXEC) of the lock file,
// that is, one open file description; its locks end when it is closed or its
// process dies. The lock bytes of a file:
//   GUARD (0)   write-locked while a handle opens or closes, so that those
//               steps never overlap;
//   PRES (1)    read-locked by every open handle; whoever gets a write lock
//               on it while holding GUARD knows no other handle is open;
//   COUNT (2..) one byte per count of the maximum: a handle holds a count
//               while it write-locks that byte.
// The file's data is a small header written by the object's creator (kind
// and maximum, which later openers adopt) and, for a mutex, the owner token.
//
// A waiter polls its byte in turn (lock_file::Place): the locks and the
// header are all the file holds, and nothing of it is mapped, so a file that
// is truncated, zeroed or overwritten can make a call fail, never raise a
// signal.
//
// The last handle to close removes the file, so that per-process names leave
// nothing behind. An opener may therefore have opened a file that is being
// removed: after taking GUARD it checks that the path still names the file it
// opened, and starts again when it does not.
//
// Where this differs from Windows:
//  - A count held by a process that dies comes back (Windows loses it).
//  - A count is given back through the handle that took it (any thread of
//    the process may do so); a release through a handle holding none fails
//    with kErrorTooManyPosts.
//  - Two handles of one object in one process exclude each other like two
//    processes do, also for a mutex: its ownership is recursive per thread
//    and handle, not per thread.
//  - A mutex is abandoned when its owner's process dies or the owner closes
//    the handle while owning it; the death of a thread alone is not seen.
//  - Counting semaphores are limited to kMaxCount counts.
//  - A semaphore whose file was removed or replaced under its name (someone
//    cleaned the folder) answers every later wait with kWaitFailed, since a
//    new object of that name no longer excludes its holders; such a handle
//    is closed and the name opened again.
//  - Names are any bytes; "Local\" and "Global\" have no meaning and a
//    backslash is an ordinary byte.
// Semaphores and mutexes share one name space, as on Windows: opening a
// name that exists as the other kind answers null with kErrorInvalidHandle.
// The empty (or null) name makes a private object that only its handle
// knows, as the unnamed objects of Windows.
//
// Fork: every descriptor is close-on-exec, and a child made by fork() without
// exec closes its copies of every handle's descriptor at once (pthread_atfork),
// so it holds none of the parent's locks and never counts as an open handle;
// OFD locks live as long as any descriptor of them, so the parent's locks stay
// whatever the child does. The child's copies of the handles answer failure;
// it may open new ones.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/failure_note.h"
#include "common/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/error.h"
#include "platform/posix/folders.h"
#include "platform/posix/fork_registry.h"
#include "platform/posix/lock_file.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::os {

namespace {

using Clock = std::chrono::steady_clock;
using lock_file::kCountByte;
using lock_file::kGuardByte;
using lock_file::kPresenceByte;

// The largest maximum count a semaphore may have: each count is a lock byte
// that a timed wait tries in turn.
constexpr int32_t kMaxCount = 32;

// How often a handle tries again when a file keeps being replaced under it
// by closers and openers; reaching it means something else is tampering
// with the folder.
constexpr int kMaxOpenAttempts = 1000;

enum class Kind : uint8_t { kSemaphore = 1, kMutex = 2 };

enum SlotState : uint8_t {
  kFree,    // no thread of this handle holds or is taking the count
  kTaking,  // a thread of this handle is blocked taking it
  kHeld,    // this handle holds it
};

constexpr char kMagic[4] = {'Z', 'R', 'L', '1'};
constexpr uint32_t kTokenMarker = 0x4F574E44;  // "OWND"

// The data at the start of every lock file.
struct Header {
  char magic[4];
  uint8_t kind;
  uint8_t reserved[3];
  uint32_t maximum;
  uint32_t reserved2;
};

// Who owns a mutex, written when it is taken and cleared when it is given
// back: a token found by the next owner means the previous one ended
// without releasing it. The process id and start time are there for people
// looking at the file; that the token is there is what counts.
struct OwnerToken {
  uint32_t marker;
  uint32_t pid;
  uint64_t start_time;
};

constexpr off_t kTokenOffset = sizeof(Header);

}  // namespace

struct types::SyncObject {
  Kind kind = Kind::kSemaphore;
  bool named = false;
  // Set in a forked child, whose copy of the handle is dead.
  bool forked_away = false;
  // Written only with g_registry_mutex held, so that a fork sees it in step
  // with the descriptor table.
  int fd = -1;
  std::string path;
  bool guard_held = false;

  // Threads sharing the handle: OFD locks never conflict within one
  // description, so they exclude each other here.
  std::mutex mutex;
  std::condition_variable changed;  // a slot became free
  std::vector<uint8_t> slots;       // SlotState per count
  uint32_t held = 0;
  // The end of this handle's turn at its counts (lock_file::InTurn).
  int64_t turn_until = 0;
  // Mutex ownership.
  bool owned = false;
  std::thread::id owner;
  uint32_t recursion = 0;

  // The fork registry's links.
  SyncObject* prev = nullptr;
  SyncObject* next = nullptr;
};

namespace {

// Every live handle of this process, so that a forked child can close their
// descriptors. Constant-initialised: handles may be created from load
// constructors.
std::mutex g_registry_mutex;
SyncObject* g_registry = nullptr;
// The process's start time for owner tokens, 0 until read.
std::atomic<uint64_t> g_start_time{0};

void ChildAfterFork() {
  for (SyncObject* o = g_registry; o != nullptr; o = o->next) {
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
    o->forked_away = true;
  }
  g_start_time.store(0, std::memory_order_relaxed);
}

void Register(SyncObject* o) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  o->next = g_registry;
  if (g_registry != nullptr) g_registry->prev = o;
  g_registry = o;
}

void Unregister(SyncObject* o) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (o->prev != nullptr) o->prev->next = o->next;
  if (o->next != nullptr) o->next->prev = o->prev;
  if (g_registry == o) g_registry = o->next;
  o->prev = o->next = nullptr;
}

// Opens the handle's file; 0 or an errno.
int OpenFile(SyncObject* o) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  int fd = safe_open::Open(o->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  o->fd = fd;
  return 0;
}

void CloseFile(SyncObject* o) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (o->fd >= 0) close(o->fd);
  o->fd = -1;
}

int TakeGuard(SyncObject* o) {
  int r = lock_file::LockInTurn(o->fd, kGuardByte, lock_file::kGuardLine,
                                lock_file::kGuardWaitMs);
  o->guard_held = r == 0;
  return r;
}

void GiveGuard(SyncObject* o) {
  o->guard_held = false;
  lock_file::Unlock(o->fd, kGuardByte);
}

void UnlockSlot(SyncObject* o, size_t i) {
  lock_file::Unlock(o->fd, kCountByte + static_cast<off_t>(i));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Closes the handle's file, removing it first when this is the last open
// handle. With GUARD held no handle opens or closes meanwhile, and an opener
// that opened the file before the removal finds it gone and starts again.
void CloseLockFile(SyncObject* o) {
  // A handle whose open failed half-way may hold GUARD already.
  if (o->named && o->fd >= 0 && (o->guard_held || TakeGuard(o) == 0)) {
    struct stat opened {};
    struct stat named {};
    if (lock_file::TryWriteLock(o->fd, kPresenceByte) == 0 &&
        fstat(o->fd, &opened) == 0 &&
        safe_open::Stat(o->path.c_str(), &named) == 0 &&
        SameFile(opened, named)) {
      RemoveFile(o->path.c_str());  // answers failure, never throws
    }
    GiveGuard(o);
  }
  CloseFile(o);
}

void Destroy(SyncObject* o) {
  CloseLockFile(o);
  Unregister(o);
  delete o;
}

uint64_t ProcessStartTime() {
  uint64_t t = g_start_time.load(std::memory_order_relaxed);
  if (t != 0) return t;
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // Field 22 is the start time; the name in field 2 may hold blanks and
  // parentheses, so count from the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p + 1, ' ');
  }
  if (p == nullptr) return 0;
  t = std::strtoull(p + 1, nullptr, 10);
  g_start_time.store(t, std::memory_order_relaxed);
  return t;
}

// Takes count slot i for the handle: 0, EAGAIN or another errno. A private
// object has no other description to conflict with.
int TrySlot(SyncObject* o, size_t i) {
  if (!o->named) return 0;
  return lock_file::TryWriteLock(o->fd, kCountByte + static_cast<off_t>(i));
}

void GiveSlot(SyncObject* o, size_t i) {
  if (o->named) UnlockSlot(o, i);
  o->slots[i] = kFree;
  --o->held;
}

// Whether the handle's file is still the one its name leads to. Someone
// removed the folder or the file when it is not: a new object of that name
// may have holders of its own, whom a count of the old one does not keep
// out.
bool StillNamed(const SyncObject* o) {
  struct stat opened {};
  struct stat named {};
  return fstat(o->fd, &opened) == 0 &&
         safe_open::Stat(o->path.c_str(), &named) == 0 &&
         SameFile(opened, named);
}

// Book-keeping once slot i is taken; with o->mutex held. Answers the wait's
// result. A semaphore whose name was taken away gives the count straight
// back and answers kWaitFailed: the handle excludes nobody any more.
uint32_t Acquired(SyncObject* o, size_t i) {
  if (o->kind == Kind::kSemaphore && o->named && !StillNamed(o)) {
    UnlockSlot(o, i);
    o->slots[i] = kFree;
    o->changed.notify_all();
    return kWaitFailed;
  }
  o->slots[i] = kHeld;
  ++o->held;
  if (o->kind != Kind::kMutex) return kWaitObject0;
  o->owned = true;
  o->owner = std::this_thread::get_id();
  o->recursion = 1;
  if (!o->named) return kWaitObject0;
  OwnerToken found{};
  bool abandoned = pread(o->fd, &found, sizeof found, kTokenOffset) ==
                       static_cast<ssize_t>(sizeof found) &&
                   found.marker == kTokenMarker;
  OwnerToken mine{kTokenMarker, static_cast<uint32_t>(getpid()),
                  ProcessStartTime()};
  // Should the write fail, the mutex is still ours; only a later owner's
  // abandonment answer would be lost.
  (void)!pwrite(o->fd, &mine, sizeof mine, kTokenOffset);
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

void Fail(uint32_t* error, uint32_t code) {
  if (error != nullptr) *error = code;
}

// Opens an existing object or creates it; with GUARD held by the caller.
// The creator holds `maximum - initial` counts from the start.
uint32_t OpenUnderGuard(SyncObject* o, int32_t initial, int32_t maximum) {
  int presence = lock_file::TryWriteLock(o->fd, kPresenceByte);
  if (presence == 0) {
    // No other handle is open anywhere: start afresh, whatever a handle
    // that died left in the file.
    struct {
      Header header;
      OwnerToken token;
    } fresh{};
    std::memcpy(fresh.header.magic, kMagic, sizeof kMagic);
    fresh.header.kind = static_cast<uint8_t>(o->kind);
    fresh.header.maximum = static_cast<uint32_t>(maximum);
    if (pwrite(o->fd, &fresh, sizeof fresh, 0) !=
        static_cast<ssize_t>(sizeof fresh)) {
      return ErrorFromErrno(errno == 0 ? EIO : errno);
    }
    o->slots.assign(static_cast<size_t>(maximum), kFree);
    for (size_t i = static_cast<size_t>(initial); i < o->slots.size(); ++i) {
      int r = TrySlot(o, i);
      // Counts are only held by open handles, and there are none.
      if (r != 0) return ErrorFromErrno(r);
      o->slots[i] = kHeld;
      ++o->held;
    }
    int r = lock_file::TryReadLock(o->fd, kPresenceByte);  // W to R, atomic
    return r == 0 ? kErrorSuccess : ErrorFromErrno(r);
  }
  if (presence != EAGAIN) return ErrorFromErrno(presence);
  // Others hold PRES for reading only (writers hold GUARD, which is ours),
  // so this cannot conflict.
  int r = lock_file::TryReadLock(o->fd, kPresenceByte);
  if (r != 0) return ErrorFromErrno(r);
  Header header{};
  if (pread(o->fd, &header, sizeof header, 0) !=
          static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.kind != static_cast<uint8_t>(o->kind) || header.maximum == 0 ||
      header.maximum > static_cast<uint32_t>(kMaxCount)) {
    return kErrorInvalidHandle;
  }
  o->slots.assign(header.maximum, kFree);
  return kErrorAlreadyExists;
}

// Lock files whose last handle died without closing (a killed process)
// stay behind; the first open of each process removes those that no handle
// holds, with GUARD and PRES taken as the last closer would take them.
constexpr int kMaxSweptFiles = 4096;

void SweepUnheldLockFiles(const std::string& folder) {
  DIR* dir = safe_open::OpenDirectoryStream(folder.c_str());
  if (dir == nullptr) return;
  int seen = 0;
  int fd = -1;
  // A path that cannot be made (no memory) ends the sweep, which is only a
  // tidy-up, with its descriptors closed.
  try {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || ++seen > kMaxSweptFiles) continue;
      std::string path = folder + "/" + e->d_name;
      fd = safe_open::Open(path.c_str(), O_RDWR);
      if (fd < 0) continue;
      struct stat opened {};
      struct stat named {};
      if (lock_file::TryWriteLock(fd, kGuardByte) == 0 &&
          lock_file::TryWriteLock(fd, kPresenceByte) == 0 &&
          fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
          opened.st_uid == geteuid() &&
          safe_open::Stat(path.c_str(), &named) == 0 &&
          SameFile(opened, named)) {
        RemoveFile(path.c_str());  // answers failure, never throws
      }
      close(fd);
      fd = -1;
    }
  } catch (...) {
    if (fd >= 0) close(fd);
  }
  closedir(dir);
}

std::once_flag g_sweep_once;

SyncHandle OpenSync(Kind kind, const char* name, int32_t initial,
                    int32_t maximum, uint32_t* error) {
  fork_registry::Install();
  std::unique_ptr<SyncObject> o(new (std::nothrow) SyncObject);
  if (o == nullptr) {
    failure::NoteSystem(nullptr, ENOMEM);
    Fail(error, kErrorNotEnoughMemory);
    return nullptr;
  }
  o->kind = kind;
  size_t length = name == nullptr ? 0 : std::strlen(name);
  if (length == 0) {
    o->slots.assign(static_cast<size_t>(maximum), kFree);
    for (size_t i = static_cast<size_t>(initial); i < o->slots.size(); ++i) {
      o->slots[i] = kHeld;
      ++o->held;
    }
    Register(o.get());
    Fail(error, kErrorSuccess);
    return o.release();
  }
  std::string file;
  if (!lock_file::FileNameFor(name, length, &file)) {
    NoteErrno(name, ENAMETOOLONG,
              "refused: a lock name of more than 259 characters");
    Fail(error, kErrorFilenameTooLong);
    return nullptr;
  }
  std::string folder;
  // The folder functions note why they fail.
  uint32_t result = folders::LocksFolder(&folder);
  if (result != kErrorSuccess) {
    Fail(error, result);
    return nullptr;
  }
  try {
    std::call_once(g_sweep_once, [&folder] { SweepUnheldLockFiles(folder); });
  } catch (...) {
    // Left for another process to sweep.
  }
  o->named = true;
  o->path = folder + "/" + file;
  Register(o.get());
  // Whatever goes wrong on the way, GUARD and the descriptor are given up:
  // a handle half made must never keep others from opening.
  try {
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxOpenAttempts) {
        NoteErrno(o->path.c_str(), EAGAIN,
                  "the lock file was removed under every open");
        result = kErrorAccessDenied;
        break;
      }
      int err = OpenFile(o.get());
      if (err == 0) err = TakeGuard(o.get());
      struct stat opened {};
      if (err == 0 && fstat(o->fd, &opened) != 0) err = errno;
      if (err != 0) {
        // A stopped opener or closer holds GUARD: the file is left to it.
        if (err == ETIMEDOUT) CloseFile(o.get());
        NoteErrno(o->path.c_str(), err,
                  err == ETIMEDOUT ? "another process held the lock file's "
                                     "guard for 5 s"
                                   : nullptr);
        result = ErrorFromErrno(err);
        break;
      }
      struct stat named {};
      if (safe_open::Stat(o->path.c_str(), &named) != 0 ||
          !SameFile(opened, named)) {
        // The last handle removed this file after we opened it.
        CloseFile(o.get());
        continue;
      }
      if (!S_ISREG(opened.st_mode) || opened.st_uid != geteuid()) {
        NoteRefusal(o->path.c_str(), EACCES,
                    "refused: not a regular file of this user");
        result = kErrorAccessDenied;
        break;
      }
      result = OpenUnderGuard(o.get(), initial, maximum);
      if (result == kErrorSuccess || result == kErrorAlreadyExists) {
        GiveGuard(o.get());
        Fail(error, result);
        return o.release();
      }
      NoteError(o->path.c_str(), result,
                result == kErrorInvalidHandle
                    ? "not a lock file of this kind of object"
                    : nullptr);
      break;
    }
  } catch (...) {
    failure::NoteSystem(nullptr, ENOMEM);
    result = kErrorNotEnoughMemory;
  }
  // Still holding GUARD when the file was reached: a file this call
  // created is removed again.
  Destroy(o.release());
  Fail(error, result);
  return nullptr;
}

static_assert(kCountByte + kMaxCount <= lock_file::kCountLine,
              "the waiters' line lies behind every count");

// The wait of both kinds.
uint32_t WaitFor(SyncObject* o, uint32_t ms) {
  const bool infinite = ms == kInfinite;
  const Clock::time_point deadline =
      infinite ? Clock::time_point::max()
               : Clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(o->mutex);
  // Threads of one handle share its description, and so their places.
  lock_file::Place place(o->fd, lock_file::kCountLine);  // left before unlock
  if (o->kind == Kind::kMutex && o->owned &&
      o->owner == std::this_thread::get_id()) {
    if (o->recursion == UINT32_MAX) return kWaitFailed;
    ++o->recursion;
    return kWaitObject0;
  }
  for (;;) {
    bool free_here = false;
    // A due waiter with an older one ahead would give a count back: it
    // only looks at the line.
    const bool behind = o->named && place.Behind();
    for (size_t i = 0; i < o->slots.size(); ++i) {
      if (o->slots[i] != kFree) continue;
      free_here = true;
      if (behind) break;
      int r = TrySlot(o, i);
      const int64_t now = r == 0 ? posix_clock::MonotonicNs() : 0;
      if (r == 0 && ms != 0 && o->named &&
          !lock_file::InTurn(&o->turn_until, now) && place.OthersDueAhead()) {
        // Others waited first: this wait lines up behind them.
        UnlockSlot(o, i);
        r = EAGAIN;
      }
      if (r == 0) {
        lock_file::Served(place, &o->turn_until, now);
        return Acquired(o, i);
      }
      if (r != EAGAIN) return kWaitFailed;
    }
    if (ms == 0) return kWaitTimeout;
    if (o->named) place.Join();
    if (!free_here) {
      // Every count is with this handle; only a release through it, which
      // signals `changed`, can free one.
      if (infinite) {
        o->changed.wait(lock);
      } else {
        if (Clock::now() >= deadline) return kWaitTimeout;
        o->changed.wait_until(lock, deadline);
      }
      continue;
    }
    if (infinite && o->slots.size() == 1) {
      // Another process holds the one count: block in the kernel.
      o->slots[0] = kTaking;
      lock.unlock();
      int r = lock_file::LockWait(o->fd, kCountByte);
      lock.lock();
      if (r == 0) return Acquired(o, 0);
      o->slots[0] = kFree;
      o->changed.notify_all();
      return kWaitFailed;
    }
    // OFD locks have no timed wait: poll in turn (lock_file::Place) until
    // the deadline.
    // A release through this handle cuts the sleep short.
    Clock::time_point now = Clock::now();
    if (now >= deadline) return kWaitTimeout;
    const int64_t sleep_ns = behind     ? lock_file::kBehindSleepNs
                             : o->named ? place.NextSleepNs()
                                        : lock_file::kHeadSleepNs;
    Clock::time_point wake = now + std::chrono::nanoseconds(sleep_ns);
    if (wake > deadline) wake = deadline;
    o->changed.wait_until(lock, wake);
  }
}

bool Usable(SyncHandle h) { return h != nullptr && !h->forked_away; }

}  // namespace

SyncHandle CreateSemaphore(const char* name, int32_t initial, int32_t maximum,
                           uint32_t* error) {
  if (initial < 0 || maximum <= 0 || initial > maximum || maximum > kMaxCount) {
    Fail(error, kErrorInvalidParameter);
    return nullptr;
  }
  try {
    return OpenSync(Kind::kSemaphore, name, initial, maximum, error);
  } catch (...) {
    Fail(error, kErrorNotEnoughMemory);
    return nullptr;
  }
}

SyncHandle CreateMutex(const char* name, uint32_t* error) {
  try {
    return OpenSync(Kind::kMutex, name, 1, 1, error);
  } catch (...) {
    Fail(error, kErrorNotEnoughMemory);
    return nullptr;
  }
}

uint32_t Wait(SyncHandle handle, uint32_t ms) {
  if (!Usable(handle)) return kWaitFailed;
  try {
    return WaitFor(handle, ms);
  } catch (...) {
    return kWaitFailed;
  }
}

bool ReleaseSemaphore(SyncHandle handle, int32_t count, uint32_t* error) {
  if (!Usable(handle) || handle->kind != Kind::kSemaphore) {
    Fail(error, kErrorInvalidHandle);
    return false;
  }
  if (count < 0) {
    Fail(error, kErrorInvalidParameter);
    return false;
  }
  try {
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->held < static_cast<uint32_t>(count)) {
      Fail(error, kErrorTooManyPosts);
      return false;
    }
    int32_t left = count;
    for (size_t i = 0; i < handle->slots.size() && left > 0; ++i) {
      if (handle->slots[i] != kHeld) continue;
      GiveSlot(handle, i);
      --left;
    }
    if (count > 0) handle->changed.notify_all();
  } catch (...) {
    Fail(error, kErrorInvalidHandle);
    return false;
  }
  Fail(error, kErrorSuccess);
  return true;
}

bool ReleaseMutex(SyncHandle handle) {
  if (!Usable(handle) || handle->kind != Kind::kMutex) return false;
  try {
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (!handle->owned || handle->owner != std::this_thread::get_id()) {
      return false;
    }
    if (--handle->recursion > 0) return true;
    if (handle->named) {
      // Cleared before the count is given back, so that the next owner
      // never mistakes a clean release for an abandoned mutex.
      OwnerToken none{};
      (void)!pwrite(handle->fd, &none, sizeof none, kTokenOffset);
    }
    handle->owned = false;
    handle->owner = std::thread::id();
    GiveSlot(handle, 0);
    handle->changed.notify_all();
  } catch (...) {
    return false;
  }
  return true;
}

void CloseSync(SyncHandle handle) {
  if (handle == nullptr) return;
  if (handle->forked_away) {
    // A forked child's copy: its descriptor is already closed, and its
    // mutex and condition variable may be in a state that threads of the
    // parent left them in, so it is dropped without being destroyed.
    Unregister(handle);
    return;
  }
  Destroy(handle);
}

}  // namespace zaridere::platform::os

namespace zaridere::platform::semaphore {

void PrepareFork() { os::g_registry_mutex.lock(); }

void AfterFork(bool child) {
  if (child) os::ChildAfterFork();
  os::g_registry_mutex.unlock();
}

// Every handle is closed by its owner (the unload closes the last ones);
// the registry itself is a mutex and a list head with nothing to free.
void ReleaseForUnload() {}

}  // namespace zaridere::platform::semaphore
