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

// Waits for a semaphore or mutex, at most LockWaitMs(), in one wait: a
// waiter that gave up and came back would lose its place in the queue.
// True when the caller now holds it (an abandoned mutex counts: ownership
// came with it).
bool WaitBounded(platform::SyncHandle lock);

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
// (see HostFilesGuard). Called at unload, when no call is in progress.
void CloseKeptLocks();

}  // namespace zaridere

#endif  // ZARIDERE_STORE_HOST_LOCK_H_
