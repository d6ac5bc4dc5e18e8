// SPDX-License-Identifier: MIT
// What the platform's load entry (DllMain on Windows, the shared object's
// constructor and destructor on POSIX) calls when the library is attached
// to or detached from a process. Neither lets anything escape.
#ifndef ZARIDERE_COMMON_LOAD_HOOKS_H_
#define ZARIDERE_COMMON_LOAD_HOOKS_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zaridere {

void LibraryLoadHook() noexcept;

// Why the library is being detached (docs/DESIGN.md, "Load and unload").
enum class UnloadKind {
  // FreeLibrary or dlclose(): every thread runs on, and no call is in
  // progress.
  kUnload,
  // exit() on POSIX: other threads run on and may be inside a call; those
  // calls are waited for a moment, never for long.
  kExit,
  // The end of a Windows process: its other threads are gone already,
  // ended wherever they stood, so any lock they held stays held for ever.
  kExitThreadsGone,
};
void LibraryUnloadHook(UnloadKind kind) noexcept;

// Set by the unload of an ending process. From then on the library waits
// only briefly for any lock, takes no in-process lock it cannot have at
// once, and writes no reports: whatever a thread that was ended in a call
// held is never waited for.
inline std::atomic<bool> g_process_ending{false};
inline bool ProcessEnding() {
  return g_process_ending.load(std::memory_order_relaxed);
}

// Takes the in-process lock; in an ending process only when it comes free
// within about 50 ms (a thread that is being ended may still run for a
// moment, one that was ended holding the lock never lets it go), so that
// owns_lock() must be asked.
inline std::unique_lock<std::mutex> LockUnlessEnding(std::mutex& m) {
  std::unique_lock<std::mutex> lock(m, std::defer_lock);
  if (!ProcessEnding()) {
    lock.lock();
    return lock;
  }
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (!lock.try_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lock;
}

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_LOAD_HOOKS_H_
