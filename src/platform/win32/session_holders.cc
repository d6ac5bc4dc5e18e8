// SPDX-License-Identifier: MIT
// Session holders on Win32: one named semaphore per session folder and id,
// "ZaridereHolders_<digest of the folder>_<id>", which every holding
// process keeps open. The system ends the object with its last handle, also
// when a process dies, so its existence is exact evidence of a live holder;
// no record can be removed from under its holders, and the epoch is one
// fixed number.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/ascii.h"
#include "common/digest.h"
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

namespace {

constexpr uint64_t kKernelEpoch = 0x5a52484f4c440001ULL;

struct Held {
  HANDLE object = nullptr;
  int count = 0;
};

std::mutex g_mutex;
std::map<std::string, Held>* g_held = nullptr;

std::string ObjectName(const char* directory, int32_t id) {
  // Folder names are case-insensitive: one folder, one object.
  std::string folder = directory;
  for (char& c : folder) c = LowerAscii(c);
  std::string digest = Sha256Hex(folder.data(), folder.size()).substr(0, 32);
  char number[16];
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(id));
  return "ZaridereHolders_" + digest + "_" + number;
}

}  // namespace

struct types::SessionHoldObject {
  std::string name;
};

// Holds and probes are of sessions in a folder that is there, as on POSIX,
// where the record lives in it.
static bool FolderExists(const char* directory) {
  DWORD attributes = GetFileAttributesA(directory);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

SessionHold HoldSession(const char* directory, int32_t id, uint64_t* epoch) {
  if (directory == nullptr || directory[0] == '\0' || id <= 0) {
    return nullptr;
  }
  if (!FolderExists(directory)) {
    NoteFailure(directory, ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  try {
    std::string name = ObjectName(directory, id);
    // Allocated before the object is opened, so that a failed allocation
    // leaves no handle behind.
    auto hold = std::make_unique<SessionHoldObject>(SessionHoldObject{name});
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held == nullptr) g_held = new std::map<std::string, Held>;
    Held& held = (*g_held)[name];
    if (held.count == 0) {
      held.object = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
      if (held.object == nullptr) {
        NoteFailure(name.c_str(), GetLastError());
        g_held->erase(name);
        return nullptr;
      }
    }
    ++held.count;
    if (epoch != nullptr) *epoch = kKernelEpoch;
    return hold.release();
  } catch (...) {
    NoteFailure(directory, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

void ReleaseSessionHold(SessionHold hold) {
  if (hold == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held != nullptr) {
      auto it = g_held->find(hold->name);
      if (it != g_held->end() && --it->second.count == 0) {
        CloseHandle(it->second.object);
        g_held->erase(it);
      }
    }
  }
  delete hold;
}

SessionHolders ProbeSessionHolders(const char* directory, int32_t id,
                                   uint64_t epoch) {
  if (directory == nullptr || id <= 0 || epoch != kKernelEpoch ||
      !FolderExists(directory)) {
    return SessionHolders::kUnknown;
  }
  try {
    std::string name = ObjectName(directory, id);
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    if (h != nullptr) {
      CloseHandle(h);
      return SessionHolders::kLive;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND ? SessionHolders::kNone
                                                  : SessionHolders::kUnknown;
  } catch (...) {
    return SessionHolders::kUnknown;
  }
}

uint64_t CurrentHoldersEpoch(const char* directory) {
  return directory != nullptr && FolderExists(directory) ? kKernelEpoch : 0;
}

}  // namespace zaridere::platform::os
