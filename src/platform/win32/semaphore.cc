// Thin wrappers over the Win32 named semaphores and mutexes.
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform {

namespace {
HANDLE H(SyncHandle h) { return reinterpret_cast<HANDLE>(h); }
SyncHandle S(HANDLE h) { return reinterpret_cast<SyncHandle>(h); }
}  // namespace

SyncHandle CreateSemaphore(const char* name, int32_t initial, int32_t maximum,
                           uint32_t* error) {
  HANDLE h = CreateSemaphoreA(nullptr, initial, maximum, name);
  *error = GetLastError();
  if (h != nullptr && *error != ERROR_ALREADY_EXISTS) *error = 0;
  return S(h);
}

uint32_t Wait(SyncHandle handle, uint32_t ms) {
  return WaitForSingleObject(H(handle), ms);
}

bool ReleaseSemaphore(SyncHandle handle, int32_t count, uint32_t* error) {
  LONG previous = 0;
  if (::ReleaseSemaphore(H(handle), count, &previous)) return true;
  if (error != nullptr) *error = GetLastError();
  return false;
}

SyncHandle CreateMutex(const char* name, uint32_t* error) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  *error = GetLastError();
  if (h != nullptr && *error != ERROR_ALREADY_EXISTS) *error = 0;
  return S(h);
}

bool ReleaseMutex(SyncHandle handle) {
  return ::ReleaseMutex(H(handle)) != FALSE;
}

void CloseSync(SyncHandle handle) {
  if (handle != nullptr) CloseHandle(H(handle));
}

}  // namespace zaridere::platform
