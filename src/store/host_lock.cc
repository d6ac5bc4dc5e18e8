// SPDX-License-Identifier: MIT
#include "store/host_lock.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/load_hooks.h"
#include "common/process_state.h"
#include "store/names.h"

namespace zaridere {

namespace {

// Where profile rewrites are in place, every transfer takes its host's files
// lock, and opening a named kernel object costs more than the transfer's own
// profile calls. There the handles are kept, one per name, until the library
// is unloaded; an open handle changes nothing for other processes, and the
// mutex admits one thread at a time through one handle as through many.
// A process uses the locks of a few hosts, so a chain searched from the
// front serves, and keeping one more costs one allocation that may fail.
struct KeptMutex {
  SmString name;
  platform::SyncHandle handle = nullptr;
  std::unique_ptr<KeptMutex> next;
};

struct KeptMutexes {
  std::mutex lock;
  std::unique_ptr<KeptMutex> first;
};

// Never destroyed at exit: the unload closes the handles.
ProcessState<KeptMutexes> g_kept;

KeptMutexes& Kept() { return g_kept.Get(); }

// The kept handle of the named mutex, opened on first use; null when it
// cannot be opened (or kept).
platform::SyncHandle KeptMutexNamed(const char* name) {
  KeptMutexes& kept = Kept();
  std::unique_lock<std::mutex> guard = LockUnlessEnding(kept.lock);
  if (!guard.owns_lock()) return nullptr;
  for (KeptMutex* m = kept.first.get(); m != nullptr; m = m->next.get()) {
    if (std::strcmp(m->name.Text(), name) == 0) return m->handle;
  }
  std::unique_ptr<KeptMutex> m(new (std::nothrow) KeptMutex);
  if (m == nullptr || !m->name.Assign(name)) return nullptr;
  uint32_t error = 0;
  m->handle = platform::CreateMutex(name, &error);
  if (m->handle == nullptr) return nullptr;
  platform::SyncHandle handle = m->handle;
  m->next = std::move(kept.first);
  kept.first = std::move(m);
  return handle;
}

}  // namespace

uint32_t LockWaitMs() { return ProcessEnding() ? kEndingWaitMs : kLockWaitMs; }

void CloseKeptLocks(bool free) {
  KeptMutexes* kept = g_kept.IfMade();
  if (kept == nullptr) return;
  {
    std::unique_lock<std::mutex> guard = LockUnlessEnding(kept->lock);
    if (!guard.owns_lock()) return;
    while (kept->first != nullptr) {
      std::unique_ptr<KeptMutex> m = std::move(kept->first);
      kept->first = std::move(m->next);
      platform::CloseSync(m->handle);
    }
  }
  if (free) g_kept.Free();
}

WaitOutcome WaitWithin(platform::SyncHandle lock, uint32_t wait_ms) {
  uint32_t w = platform::Wait(lock, wait_ms);
  if (w == platform::kWaitObject0 || w == platform::kWaitAbandoned) {
    return WaitOutcome::kHeld;
  }
  return w == platform::kWaitTimeout ? WaitOutcome::kTimedOut
                                     : WaitOutcome::kFailed;
}

bool WaitBounded(platform::SyncHandle lock) {
  return WaitWithin(lock, LockWaitMs()) == WaitOutcome::kHeld;
}

bool WaitForHostLock(const SmString& host, platform::SyncHandle* lock,
                     uint32_t wait_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (int reopened = 0; reopened < 8; ++reopened) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    WaitOutcome w = *lock != nullptr
                        ? WaitWithin(*lock, static_cast<uint32_t>(left))
                        : WaitOutcome::kFailed;
    if (w == WaitOutcome::kHeld) return true;
    if (w == WaitOutcome::kTimedOut) return false;
    platform::CloseSync(*lock);
    *lock = nullptr;
    SmString name = HostLockName(host.Text());
    if (name.IsEmpty()) return false;
    uint32_t error = 0;
    *lock = platform::CreateSemaphore(name.Text(), 0, 1, &error);
    if (*lock == nullptr) return false;
    if (error != platform::kErrorAlreadyExists) return true;
  }
  return false;
}

HostFilesGuard::HostFilesGuard(const SmString& host, bool always) {
  if (!always && !platform::ProfileRewritesInPlace()) return;
  SmString name = HostFilesMutexName(host.Text());
  if (name.IsEmpty()) return;
  if (platform::ProfileRewritesInPlace()) {
    mutex_ = KeptMutexNamed(name.Text());
    kept_ = mutex_ != nullptr;
  } else {
    uint32_t error = 0;
    mutex_ = platform::CreateMutex(name.Text(), &error);
  }
  // Without the lock the files are still used: a lost race then costs what
  // it costs without any lock, and nothing is released that is not held.
  if (mutex_ != nullptr) held_ = WaitBounded(mutex_);
}

HostFilesGuard::~HostFilesGuard() {
  if (held_) platform::ReleaseMutex(mutex_);
  if (!kept_) platform::CloseSync(mutex_);
}

}  // namespace zaridere
