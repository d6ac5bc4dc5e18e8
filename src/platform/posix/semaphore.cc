// Placeholder: named semaphores and the named mutex.
#include "common/platform.h"

namespace zaridere::platform {

SyncHandle CreateSemaphore(const char*, int32_t, int32_t, uint32_t* error) {
  *error = kErrorInvalidParameter;
  return nullptr;
}
uint32_t Wait(SyncHandle, uint32_t) { return kWaitFailed; }
bool ReleaseSemaphore(SyncHandle, int32_t, uint32_t* error) {
  if (error != nullptr) *error = kErrorInvalidHandle;
  return false;
}
SyncHandle CreateMutex(const char*, uint32_t* error) {
  *error = kErrorInvalidParameter;
  return nullptr;
}
bool ReleaseMutex(SyncHandle) { return false; }
void CloseSync(SyncHandle) {}

}  // namespace zaridere::platform
