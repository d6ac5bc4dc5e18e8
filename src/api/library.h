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
// `process_ending`: as for LibraryUnloadHook; the links of sessions that an
// ended thread was using are left counted, and the rest are given back
// within about a second, waiting briefly for each lock.
void LibraryDetach(bool process_ending = false);

}  // namespace zaridere

#endif  // ZARIDERE_API_LIBRARY_H_
