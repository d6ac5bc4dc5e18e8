// SPDX-License-Identifier: MIT
// SessionList: the process's live session objects, in binding order, each
// named by the token that bound records hold.
//
// A record may be copied, and a copy used on one thread while another
// deletes the original: every call therefore reaches its object through a
// SessionRef, which keeps the object alive and lets no other call use it
// until the reference goes. An object that was removed meanwhile is seen
// as gone (get() answers null), never as freed memory.
#ifndef ZARIDERE_API_SESSION_LIST_H_
#define ZARIDERE_API_SESSION_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zaridere {

class SessionData;

// One listed object and the lock that keeps calls on it apart.
struct Binding {
  Binding();
  ~Binding();
  std::mutex call;
  // The object, the list's while it is listed; taken out under `call`.
  std::unique_ptr<SessionData> session;
  // The bindings in binding order, a chain that the list's lock guards: it
  // can be walked at unload without allocating.
  std::shared_ptr<Binding> next;
  Binding* prev = nullptr;
};

class SessionRef {
 public:
  SessionRef() = default;
  explicit SessionRef(std::shared_ptr<Binding> binding);
  SessionRef(SessionRef&&) = default;
  SessionRef& operator=(SessionRef&&) = default;
  // The object, or null when the token named none or it was removed.
  SessionData* get() const {
    return binding_ != nullptr ? binding_->session.get() : nullptr;
  }
  // Takes the object out of the list's hands: the caller owns it then.
  std::unique_ptr<SessionData> Release();

 private:
  std::shared_ptr<Binding> binding_;
  std::unique_lock<std::mutex> lock_;
};

// Lists the object, which the list owns from then on, and answers its new
// token (never 0). Throws std::bad_alloc when memory runs out; the object is
// not listed then and stays the caller's.
// Tokens start at a random point at every load of the library, so a record
// kept across an unload and a new load names nothing.
uint32_t ListAppend(std::unique_ptr<SessionData>& session);
// The object a token names, held for the calling thread's use.
SessionRef ListFind(uint32_t token);
// Unlinks the token's object and answers it, held as by ListFind.
SessionRef ListRemove(uint32_t token);
// Unlinks every object and calls fn on each, in binding order, and then
// destroys it. No call may be in progress unless `calls_may_run`; then an
// object still in a call after about a second in all is skipped. In an
// ending process (ProcessEnding) the objects that a call was cut off in are
// skipped, and so is all of it when the list itself is held, so that
// nothing waits. A skipped object is left as it is, neither given to fn nor
// destroyed.
void ListDrain(void (*fn)(SessionData&), bool calls_may_run = false);
// Number of listed objects.
size_t ListSize();
// Frees the list itself, once drained, at an unload that no call outlives.
void ListFree();

}  // namespace zaridere

#endif  // ZARIDERE_API_SESSION_LIST_H_
