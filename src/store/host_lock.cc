// SPDX-License-Identifier: MIT
#include "store/host_lock.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/load_hooks.h"
#include "store/names.h"

namespace zaridere {

namespace {

// Where profile rewrites are in place, every transfer takes its host's files
// lock, and opening a named kernel object costs more than the transfer's own
// profile calls. There the handles are kept, one per name, until the library
// is unloaded; an open handle changes nothing for other processes, and the
// mutex admits one thread at a time through one handle as through many.
struct KeptMutexes {
  std::mutex lock;
  std::unordered_map<std::string, platform::SyncHandle> handles;
};

KeptMutexes& Kept() {
  static KeptMutexes* kept = new KeptMutexes;
  return *kept;
}

// The kept handle of the named mutex, opened on first use; null when it
// cannot be opened (or kept).
platform::SyncHandle KeptMutex(const char* name) {
  KeptMutexes& kept = Kept();
  std::unique_lock<std::mutex> guard = LockUnlessEnding(kept.lock);
  if (!guard.owns_lock()) return nullptr;
  auto found = kept.handles.find(name);
  if (found != kept.handles.end()) return found->second;
  uint32_t error = 0;
  platform::SyncHandle handle = platform::CreateMutex(name, &error);
  if (handle == nullptr) return nullptr;
  try {
    kept.handles.emplace(name, handle);
  } catch (...) {
    platform::CloseSync(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

uint32_t LockWaitMs() { return ProcessEnding() ? kEndingWaitMs : kLockWaitMs; }

void CloseKeptLocks() {
  KeptMutexes& kept = Kept();
  std::unique_lock<std::mutex> guard = LockUnlessEnding(kept.lock);
  if (!guard.owns_lock()) return;
  for (auto& entry : kept.handles) platform::CloseSync(entry.second);
  kept.handles.clear();
}

bool WaitBounded(platform::SyncHandle lock) {
  uint32_t w = platform::Wait(lock, LockWaitMs());
  return w == platform::kWaitObject0 || w == platform::kWaitAbandoned;
}

HostFilesGuard::HostFilesGuard(const SmString& host, bool always) {
  if (!always && !platform::ProfileRewritesInPlace()) return;
  SmString name = HostFilesMutexName(host.Text());
  if (name.IsEmpty()) return;
  if (platform::ProfileRewritesInPlace()) {
    mutex_ = KeptMutex(name.Text());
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
