#include "store/host_lock.h"

#include "store/names.h"

namespace zaridere {

bool WaitBounded(platform::SyncHandle lock) {
  for (int step = 0; step < kLockWaitSteps; ++step) {
    uint32_t w = platform::Wait(lock, kLockWaitStepMs);
    if (w == platform::kWaitObject0 || w == platform::kWaitAbandoned) {
      return true;
    }
    if (w != platform::kWaitTimeout) return false;
  }
  return false;
}

HostFilesGuard::HostFilesGuard(const SmString& host, bool always) {
  if (!always && !platform::ProfileRewritesInPlace()) return;
  SmString name = HostFilesMutexName(host.Text());
  if (name.IsEmpty()) return;
  uint32_t error = 0;
  mutex_ = platform::CreateMutex(name.Text(), &error);
  // Without the lock the files are still used: a lost race then costs what
  // it costs without any lock, and nothing is released that is not held.
  if (mutex_ != nullptr) held_ = WaitBounded(mutex_);
}

HostFilesGuard::~HostFilesGuard() {
  if (held_) platform::ReleaseMutex(mutex_);
  platform::CloseSync(mutex_);
}

}  // namespace zaridere
