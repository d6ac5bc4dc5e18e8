// SPDX-License-Identifier: MIT
// The locks of the session store: the bounded wait that every wait for a
// host lock or a host's files lock goes through, and the guard of one host's
// files.
#ifndef ZARIDERE_STORE_HOST_LOCK_H_
#define ZARIDERE_STORE_HOST_LOCK_H_

#include <cstdint>

#include "common/platform.h"
#include "common/sm_string.h"

namespace zaridere {

// The bound of every wait for a host lock or a host's files lock. A holder
// keeps the lock for a few file operations only, and waiters are served in
// the order they came, so running out means that a holder (or, on POSIX,
// the waiter at the head of the queue) is stopped, or the machine is badly
// overloaded.
inline constexpr uint32_t kLockWaitMs = 5000;
// In an ending process (ProcessEnding) a wait lasts at most this long: a
// lock held by one of its ended threads is never given back by it, and any
// other holder is waited for only briefly.
inline constexpr uint32_t kEndingWaitMs = 100;
// kLockWaitMs, or kEndingWaitMs in an ending process.
uint32_t LockWaitMs();

// How a wait for a lock ended. kHeld: the caller holds it now (an abandoned
// mutex counts: ownership came with it). kFailed: the handle does not stand
// for a lock that can be waited for (none, or its name was taken away).
enum class WaitOutcome { kHeld, kTimedOut, kFailed };

// Waits for a semaphore or mutex, at most `wait_ms`, in one wait: a waiter
// that gave up and came back would lose its place in the queue.
WaitOutcome WaitWithin(platform::SyncHandle lock, uint32_t wait_ms);

// WaitWithin LockWaitMs(); true when the caller now holds the lock.
bool WaitBounded(platform::SyncHandle lock);

// Waits for the host lock of `host` through `*lock`, at most `wait_ms` in
// all. A handle that no longer stands for the lock (its name was taken
// away) is closed and the name opened again, a few times at most; made
// afresh, the lock is the caller's from the start. `*lock` is the handle in
// use afterwards (null when the name could not be opened). True when the
// caller holds the lock.
bool WaitForHostLock(const SmString& host, platform::SyncHandle* lock,
                     uint32_t wait_ms);

// Holds the cross-process lock of one host's files while it lives: on a
// platform whose profile rewrites are not atomic always, elsewhere only
// when `always` is set. held() is false when the lock could not be had
// within the bound; the files are then used without it.
class HostFilesGuard {
 public:
  HostFilesGuard(const SmString& host, bool always);
  ~HostFilesGuard();
  HostFilesGuard(const HostFilesGuard&) = delete;
  HostFilesGuard& operator=(const HostFilesGuard&) = delete;

  bool held() const { return held_; }

 private:
  platform::SyncHandle mutex_ = nullptr;
  bool held_ = false;
  bool kept_ = false;  // the handle is the process's, not this guard's
};

// Closes the files locks' handles that guards keep open for the process
// (see HostFilesGuard). Called at unload, when no call is in progress;
// `free`: no call outlives it either (dlclose, FreeLibrary), and what kept
// them goes too.
void CloseKeptLocks(bool free);

}  // namespace zaridere

#endif  // ZARIDERE_STORE_HOST_LOCK_H_
