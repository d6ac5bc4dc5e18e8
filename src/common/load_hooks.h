// SPDX-License-Identifier: MIT
// What the platform's load entry (DllMain on Windows, the shared object's
// constructor and destructor on POSIX) calls when the library is attached
// to or detached from a process. Neither lets anything escape.
#ifndef ZARIDERE_COMMON_LOAD_HOOKS_H_
#define ZARIDERE_COMMON_LOAD_HOOKS_H_

namespace zaridere {

void LibraryLoadHook() noexcept;
void LibraryUnloadHook() noexcept;

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_LOAD_HOOKS_H_
