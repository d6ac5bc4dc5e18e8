// SPDX-License-Identifier: MIT
// Load and unload of the library, behind the load hooks of
// common/load_hooks.h.
#ifndef ZARIDERE_API_LIBRARY_H_
#define ZARIDERE_API_LIBRARY_H_

namespace zaridere {

// Nothing needs to be made at load: the list and its lock are process-local.
void LibraryAttach();
// Gives back every listed session's link (a forked child only its own),
// frees the list, and makes the decrements that had to wait.
void LibraryDetach();

}  // namespace zaridere

#endif  // ZARIDERE_API_LIBRARY_H_
