// SPDX-License-Identifier: MIT
// Wrappers over the Win32 named semaphores and mutexes.
//
// A named semaphore of one count is paired with a named mutex of our own
// ("<name>:holder"), which every holder of the count owns while it holds
// it. Windows never gives back a count whose holder died, but it tells the
// next owner of a mutex that its previous owner died (WAIT_ABANDONED): that
// owner then takes the dead holder's place and its release restores the
// count. The semaphore keeps its name and kind, so processes that use it
// without the mutex still can; the mutex's name holds a ':', which no host
// lock name contains.
#include <new>
#include <string>

#include "common/load_hooks.h"
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

struct types::SyncObject {
  HANDLE object = nullptr;
  // The paired mutex of a one-count named semaphore, or null.
  HANDLE holder = nullptr;
};

namespace {

constexpr char kHolderSuffix[] = ":holder";

SyncHandle Wrap(HANDLE object, HANDLE holder) {
  auto* o = new (std::nothrow) SyncObject;
  if (o == nullptr) {
    if (object != nullptr) CloseHandle(object);
    if (holder != nullptr) CloseHandle(holder);
    return nullptr;
  }
  o->object = object;
  o->holder = holder;
  return o;
}

}  // namespace

SyncHandle CreateSemaphore(const char* name, int32_t initial, int32_t maximum,
                           uint32_t* error) {
  HANDLE h = CreateSemaphoreA(nullptr, initial, maximum, name);
  uint32_t e = GetLastError();
  if (h == nullptr) {
    NoteFailure(name, e);
    *error = e;
    return nullptr;
  }
  *error = e == ERROR_ALREADY_EXISTS ? e : 0;
  HANDLE holder = nullptr;
  if (name != nullptr && name[0] != '\0' && maximum == 1) {
    try {
      std::string holder_name = std::string(name) + kHolderSuffix;
      holder = CreateMutexA(nullptr, FALSE, holder_name.c_str());
    } catch (...) {
      holder = nullptr;
    }
    // A creator that keeps the count from the start owns the mutex too.
    // Its owner can only be one that is leaving; the wait is short.
    if (holder != nullptr && *error == 0 && initial == 0) {
      DWORD w = WaitForSingleObject(holder, ProcessEnding() ? 100 : 5000);
      if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        CloseHandle(holder);
        holder = nullptr;
      }
    }
  }
  SyncHandle o = Wrap(h, holder);
  if (o == nullptr) {
    NoteFailure(name, ERROR_NOT_ENOUGH_MEMORY);
    *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return o;
}

uint32_t Wait(SyncHandle handle, uint32_t ms) {
  if (handle == nullptr) return kWaitFailed;
  if (handle->holder == nullptr) return WaitForSingleObject(handle->object, ms);
  DWORD start = GetTickCount();
  DWORD w = WaitForSingleObject(handle->holder, ms);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return w;
  bool abandoned = w == WAIT_ABANDONED;
  DWORD left = 0;
  if (ms == INFINITE) {
    left = INFINITE;
  } else {
    DWORD spent = GetTickCount() - start;
    left = spent < ms ? ms - spent : 0;
  }
  DWORD c = WaitForSingleObject(handle->object, abandoned ? 0 : left);
  if (c == WAIT_OBJECT_0) return kWaitObject0;
  if (abandoned && c == WAIT_TIMEOUT) {
    // The count went with the holder that died: this owner holds its place,
    // and its release gives the count back.
    return kWaitObject0;
  }
  ::ReleaseMutex(handle->holder);
  return c;
}

bool ReleaseSemaphore(SyncHandle handle, int32_t count, uint32_t* error) {
  if (handle == nullptr) {
    if (error != nullptr) *error = ERROR_INVALID_HANDLE;
    return false;
  }
  LONG previous = 0;
  bool ok = ::ReleaseSemaphore(handle->object, count, &previous) != FALSE;
  if (!ok && error != nullptr) *error = GetLastError();
  // Only the thread that owns the mutex can give it up; for any other this
  // does nothing.
  if (handle->holder != nullptr && count > 0) ::ReleaseMutex(handle->holder);
  return ok;
}

SyncHandle CreateMutex(const char* name, uint32_t* error) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  uint32_t e = GetLastError();
  if (h == nullptr) {
    NoteFailure(name, e);
    *error = e;
    return nullptr;
  }
  *error = e == ERROR_ALREADY_EXISTS ? e : 0;
  SyncHandle o = Wrap(h, nullptr);
  if (o == nullptr) {
    NoteFailure(name, ERROR_NOT_ENOUGH_MEMORY);
    *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return o;
}

bool ReleaseMutex(SyncHandle handle) {
  return handle != nullptr && ::ReleaseMutex(handle->object) != FALSE;
}

void CloseSync(SyncHandle handle) {
  if (handle == nullptr) return;
  CloseHandle(handle->object);
  if (handle->holder != nullptr) CloseHandle(handle->holder);
  delete handle;
}

}  // namespace zaridere::platform::os
