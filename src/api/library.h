// SPDX-License-Identifier: MIT
// Load and unload of the library, behind the load hooks of
// common/load_hooks.h.
#ifndef ZARIDERE_API_LIBRARY_H_
#define ZARIDERE_API_LIBRARY_H_

#include "common/load_hooks.h"

namespace zaridere {

// Nothing needs to be made at load: the list and its lock are process-local.
void LibraryAttach();
// Gives back every listed session's link (a forked child only its own),
// frees the list, and makes the decrements that had to wait. At kExit a
// session that another thread is still using after about a second, and at
// kExitThreadsGone one that an ended thread was using, is left counted;
// at kExitThreadsGone the rest are given back within about a second,
// waiting briefly for each lock.
void LibraryDetach(UnloadKind kind = UnloadKind::kUnload);

}  // namespace zaridere

#endif  // ZARIDERE_API_LIBRARY_H_
