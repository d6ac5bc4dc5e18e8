// SPDX-License-Identifier: MIT
// A process-wide object that no exit handler destroys: made on first use,
// freed only by an unload that no call outlives (dlclose, FreeLibrary).
// The unload runs after the process's static and thread-local destructors
// at exit, so everything it may use must outlive them
// (docs/DESIGN.md, "Load and unload").
#ifndef ZARIDERE_COMMON_PROCESS_STATE_H_
#define ZARIDERE_COMMON_PROCESS_STATE_H_

#include <atomic>
#include <mutex>

namespace zaridere {

// Declared at namespace scope or as a static member: it is constant-
// initialised and its own destructor does nothing.
template <typename T>
class ProcessState {
 public:
  constexpr ProcessState() = default;
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The object, made on the first call. Throws what T's constructor
  // throws (std::bad_alloc); a later call tries again.
  T& Get() {
    if (T* t = object_.load(std::memory_order_acquire)) return *t;
    std::lock_guard<std::mutex> lock(making_);
    if (T* t = object_.load(std::memory_order_acquire)) return *t;
    T* t = new T();
    object_.store(t, std::memory_order_release);
    return *t;
  }
  // The object, or null when none was made (or it was freed).
  T* IfMade() const { return object_.load(std::memory_order_acquire); }
  // Destroys the object; only when no call can run any more.
  void Free() { delete object_.exchange(nullptr); }

 private:
  std::atomic<T*> object_{nullptr};
  std::mutex making_;
};

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_PROCESS_STATE_H_
