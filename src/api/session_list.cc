// SPDX-License-Identifier: MIT
#include "api/session_list.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/load_hooks.h"
#include "common/platform.h"
#include "common/random.h"

namespace zaridere {

namespace {

// How long an ending process spends giving links back, all together.
constexpr int kEndingMs = 1000;

// ListLock: the list is process-local and so is its lock; no named object
// is needed to keep the threads of one process apart.
//
// The state lives in one heap block that is never freed, so the library's
// unload step can use it whatever order the runtime tears down statics in.
struct ListState {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Binding>> index;
  uint32_t next_token = 0;
  uint64_t next_order = 0;
};

ListState& State() {
  static ListState* state = [] {
    auto* s = new ListState;
    s->next_token = static_cast<uint32_t>(RandomBits());
    return s;
  }();
  return *state;
}

}  // namespace

SessionRef::SessionRef(std::shared_ptr<Binding> binding)
    : binding_(std::move(binding)) {
  if (binding_ != nullptr) lock_ = std::unique_lock<std::mutex>(binding_->call);
}

SessionData* SessionRef::Release() {
  if (binding_ == nullptr) return nullptr;
  SessionData* session = binding_->session;
  binding_->session = nullptr;
  return session;
}

uint32_t ListAppend(SessionData* session) {
  ListState& s = State();
  try {
    auto binding = std::make_shared<Binding>();
    binding->session = session;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tokens count up and skip 0 and any still in use, so a stale copy of a
    // record names nothing rather than a newer binding.
    uint32_t token = s.next_token;
    while (token == 0 || s.index.count(token) != 0) ++token;
    binding->order = s.next_order++;
    s.index.emplace(token, std::move(binding));
    s.next_token = token + 1;
    return token;
  } catch (...) {
    return 0;
  }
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
    }
  }
  return SessionRef(std::move(binding));
}

void ListDrain(void (*fn)(SessionData*)) {
  ListState& s = State();
  const bool ending = ProcessEnding();
  std::vector<std::shared_ptr<Binding>> all;
  {
    // In an ending process a thread that was ended while it held the list
    // keeps it held: the links then stay counted rather than the exit hang.
    std::unique_lock<std::mutex> lock = LockUnlessEnding(s.mutex);
    if (!lock.owns_lock()) return;
    try {
      all.reserve(s.index.size());
    } catch (...) {
    }
    for (auto& entry : s.index) {
      try {
        all.push_back(entry.second);
      } catch (...) {
        // Out of memory at unload: this object keeps its link.
      }
    }
    s.index.clear();
  }
  std::sort(
      all.begin(), all.end(),
      [](const std::shared_ptr<Binding>& a, const std::shared_ptr<Binding>& b) {
        return a->order < b->order;
      });
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndingMs);
  for (auto& binding : all) {
    std::unique_lock<std::mutex> call;
    if (ending) {
      // An object whose call was cut off may be half changed: it is left
      // alone, and its link stays counted (a count too high keeps a
      // session's data; one too low could delete it under its holders).
      if (std::chrono::steady_clock::now() >= until) break;
      call = LockUnlessEnding(binding->call);
      if (!call.owns_lock()) continue;
    }
    SessionData* session = binding->session;
    binding->session = nullptr;
    if (session != nullptr) fn(session);
  }
}

size_t ListSize() {
  ListState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.index.size();
}

}  // namespace zaridere
