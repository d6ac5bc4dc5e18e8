#include "api/session_list.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "common/platform.h"
#include "common/sm_string.h"
#include "store/session_data.h"

namespace zaridere {

namespace {

struct ListNode {
  uint32_t token;
  SessionData* session;
  ListNode* next;
};

// The state lives in one heap block that is never freed, so the library's
// unload step can use it whatever order the runtime tears down statics in.
struct ListState {
  ListNode head{0, nullptr, nullptr};
  ListNode* tail = &head;
  std::unordered_map<uint32_t, ListNode*> index;
  uint32_t next_token = 1;
  // ListLock is a named object shared by nobody else (its name holds the
  // process id); threads of this process are kept apart by this mutex, so
  // the list stays guarded when ListLock cannot be created and no update is
  // ever skipped because a wait for it ran out.
  std::mutex mutex;
  platform::SyncHandle list_lock = nullptr;
};

ListState& State() {
  static ListState* state = new ListState;
  return *state;
}

// Holds ListLock (when it can be had) and the in-process mutex.
class ListGuard {
 public:
  explicit ListGuard(ListState& s) : state_(s) {
    if (s.list_lock != nullptr) held_ = WaitBounded(s.list_lock);
    s.mutex.lock();
  }
  ~ListGuard() {
    state_.mutex.unlock();
    if (held_) platform::ReleaseSemaphore(state_.list_lock, 1, nullptr);
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  ListState& state_;
  bool held_ = false;
};

}  // namespace

uint32_t ListAppend(SessionData* session) {
  ListState& s = State();
  ListGuard guard(s);
  ListNode* node = new (std::nothrow) ListNode{0, session, nullptr};
  if (node == nullptr) return 0;
  // Tokens count up and skip 0 and any still in use, so a stale copy of a
  // record names nothing rather than a newer binding.
  uint32_t token = s.next_token;
  while (token == 0 || s.index.count(token) != 0) ++token;
  try {
    s.index.emplace(token, node);
  } catch (...) {
    delete node;
    return 0;
  }
  s.next_token = token + 1;
  node->token = token;
  s.tail->next = node;
  s.tail = node;
  return token;
}

SessionData* ListFind(uint32_t token) {
  ListState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.index.find(token);
  return it == s.index.end() ? nullptr : it->second->session;
}

SessionData* ListRemove(uint32_t token) {
  ListState& s = State();
  ListGuard guard(s);
  auto it = s.index.find(token);
  if (it == s.index.end()) return nullptr;
  s.index.erase(it);
  for (ListNode* node = &s.head; node->next != nullptr; node = node->next) {
    ListNode* next = node->next;
    if (next->token == token) {
      node->next = next->next;
      if (s.tail == next) s.tail = node;
      SessionData* session = next->session;
      delete next;
      return session;
    }
  }
  return nullptr;
}

void ListDrain(void (*fn)(SessionData*)) {
  ListState& s = State();
  ListNode* first;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    first = s.head.next;
    s.head.next = nullptr;
    s.tail = &s.head;
    s.index.clear();
  }
  for (ListNode* node = first; node != nullptr;) {
    ListNode* next = node->next;
    if (node->session != nullptr) fn(node->session);
    delete node;
    node = next;
  }
}

size_t ListSize() {
  ListState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.index.size();
}

void ListLockCreate() {
  ListState& s = State();
  SmString name;
  name.Format("ZaridereSesionList_on_%d",
              static_cast<int>(platform::ProcessId()));
  uint32_t error = 0;
  s.list_lock = platform::CreateSemaphore(name.Text(), 1, 1, &error);
}

void ListLockClose() {
  ListState& s = State();
  platform::CloseSync(s.list_lock);
  s.list_lock = nullptr;
}

}  // namespace zaridere
