// SPDX-License-Identifier: MIT
#include "api/session_list.h"

#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/load_hooks.h"
#include "common/platform.h"
#include "common/process_state.h"
#include "common/random.h"
#include "store/session_data.h"

namespace zaridere {

namespace {

// How long an ending process spends giving links back, all together.
constexpr int kEndingMs = 1000;

// ListLock: the list is process-local and so is its lock; no named object
// is needed to keep the threads of one process apart.
//
// The state lives in one heap block that no exit handler frees, so the
// library's unload step can use it whatever order the runtime tears down
// statics in (docs/DESIGN.md, "Load and unload").
struct ListState {
  ListState() : next_token(static_cast<uint32_t>(RandomBits())) {}
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Binding>> index;
  // The chain of the listed bindings, oldest first.
  std::shared_ptr<Binding> first;
  Binding* last = nullptr;
  uint32_t next_token;
};

ProcessState<ListState> g_state;

ListState& State() { return g_state.Get(); }

// Takes the binding out of the chain; the caller holds a reference to it.
void Unchain(ListState& s, Binding* b) {
  Binding* prev = b->prev;
  std::shared_ptr<Binding> next = std::move(b->next);
  b->prev = nullptr;
  if (next != nullptr) {
    next->prev = prev;
  } else {
    s.last = prev;
  }
  if (prev != nullptr) {
    prev->next = std::move(next);
  } else {
    s.first = std::move(next);
  }
}

// An object that an ending process gives no time any more is left as it
// is: its link stays counted (a count too high keeps a session's data; one
// too low could delete it under its holders).
void LeaveAsItIs(Binding& binding) {
  std::unique_lock<std::mutex> call(binding.call, std::try_to_lock);
  if (call.owns_lock()) static_cast<void>(binding.session.release());
}

}  // namespace

Binding::Binding() = default;
Binding::~Binding() = default;

SessionRef::SessionRef(std::shared_ptr<Binding> binding)
    : binding_(std::move(binding)) {
  if (binding_ != nullptr) lock_ = std::unique_lock<std::mutex>(binding_->call);
}

std::unique_ptr<SessionData> SessionRef::Release() {
  if (binding_ == nullptr) return nullptr;
  return std::move(binding_->session);
}

uint32_t ListAppend(std::unique_ptr<SessionData>& session) {
  ListState& s = State();
  auto binding = std::make_shared<Binding>();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tokens count up and skip 0 and any still in use, so a stale copy of a
  // record names nothing rather than a newer binding.
  uint32_t token = s.next_token;
  while (token == 0 || s.index.count(token) != 0) ++token;
  s.index.emplace(token, binding);
  // Nothing below can fail: the object is listed only once it is indexed.
  binding->session = std::move(session);
  binding->prev = s.last;
  s.last = binding.get();
  if (binding->prev != nullptr) {
    binding->prev->next = std::move(binding);
  } else {
    s.first = std::move(binding);
  }
  s.next_token = token + 1;
  return token;
}

SessionRef ListFind(uint32_t token) {
  ListState& s = State();
  std::shared_ptr<Binding> binding;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.index.find(token);
    if (it != s.index.end()) binding = it->second;
  }
  // Taken outside the list's lock: a call on another record never waits
  // behind this one.
  return SessionRef(std::move(binding));
}

SessionRef ListRemove(uint32_t token) {
  ListState& s = State();
  std::shared_ptr<Binding> binding;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.index.find(token);
    if (it != s.index.end()) {
      binding = std::move(it->second);
      s.index.erase(it);
      Unchain(s, binding.get());
    }
  }
  return SessionRef(std::move(binding));
}

void ListDrain(void (*fn)(SessionData&), bool calls_may_run) {
  ListState& s = State();
  const bool ending = ProcessEnding();
  std::shared_ptr<Binding> chain;
  {
    // In an ending process a thread that was ended while it held the list
    // keeps it held: the links then stay counted rather than the exit hang.
    std::unique_lock<std::mutex> lock = LockUnlessEnding(s.mutex);
    if (!lock.owns_lock()) return;
    chain = std::move(s.first);
    s.last = nullptr;
    s.index.clear();
  }
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndingMs);
  while (chain != nullptr) {
    std::shared_ptr<Binding> binding = std::move(chain);
    chain = std::move(binding->next);
    binding->prev = nullptr;
    std::unique_lock<std::mutex> call;
    if (calls_may_run && !ending) {
      // Another thread's call ends within its own bounds, but an exit does
      // not wait for that: past the common deadline the binding is left to
      // that call, whose reference destroys it (giving its link back) when
      // the call ends, if the process still runs then.
      call = std::unique_lock<std::mutex>(binding->call, std::try_to_lock);
      while (!call.owns_lock() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        call.try_lock();
      }
      if (!call.owns_lock()) continue;
    } else if (ending) {
      // An object whose call was cut off may be half changed: it is left
      // alone, and its link stays counted (a count too high keeps a
      // session's data; one too low could delete it under its holders).
      if (std::chrono::steady_clock::now() >= until) {
        LeaveAsItIs(*binding);
        continue;
      }
      call = LockUnlessEnding(binding->call);
      if (!call.owns_lock()) continue;
    }
    std::unique_ptr<SessionData> session = std::move(binding->session);
    if (session != nullptr) fn(*session);
  }
}

void ListFree() { g_state.Free(); }

size_t ListSize() {
  ListState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.index.size();
}

}  // namespace zaridere
