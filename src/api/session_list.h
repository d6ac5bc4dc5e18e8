// SessionList: the process's live session objects, in binding order, each
// named by the token that bound records hold.
#ifndef ZARIDERE_API_SESSION_LIST_H_
#define ZARIDERE_API_SESSION_LIST_H_

#include <cstddef>
#include <cstdint>

namespace zaridere {

class SessionData;

// Appends the object and answers its new token (never 0), or 0 when no
// node could be allocated (the object is not listed then).
uint32_t ListAppend(SessionData* session);
// The object a token names, or null when it names no live binding.
SessionData* ListFind(uint32_t token);
// Unlinks the token's node and answers its object, or null.
SessionData* ListRemove(uint32_t token);
// Unlinks every node and calls fn on each object, in binding order.
void ListDrain(void (*fn)(SessionData*));
// Number of listed objects.
size_t ListSize();

// ListLock, the process's named list semaphore.
void ListLockCreate();
void ListLockClose();

}  // namespace zaridere

#endif  // ZARIDERE_API_SESSION_LIST_H_
