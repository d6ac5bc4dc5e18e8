// SPDX-License-Identifier: MIT
// The process's one set of fork handlers, and the release of the POSIX
// layer's process-wide state when the library is unloaded by dlclose()
// (docs/DESIGN.md, "Fork" and "Load and unload").
//
// Around fork() each module that keeps a lock of its own takes it in the
// prepare step, so that no other thread holds it half-way through a change
// when the child is made; the modules are asked in one fixed order, the
// order in which the code nests their locks, outermost first. What each
// module provides for it is declared here, in one place.
#ifndef ZARIDERE_PLATFORM_POSIX_FORK_REGISTRY_H_
#define ZARIDERE_PLATFORM_POSIX_FORK_REGISTRY_H_

namespace zaridere::platform {

namespace fork_registry {

// Registers the handlers, once however often it is called; every module
// that keeps process-wide state calls it before it first makes any.
void Install();

// Frees every module's process-wide state, closing what it keeps open.
// After it the fork handlers do nothing, so a fork() that races the
// dlclose() in another thread never reaches freed state. No call may run.
void ReleaseForUnload();

}  // namespace fork_registry

// What the modules provide. PrepareFork takes the module's locks;
// AfterFork lets them go in the parent and in the child (`child`), where
// the child also drops what it must not share with its parent (open file
// descriptions carry their locks). ReleaseForUnload frees the module's
// state; nothing of the module runs afterwards.
namespace semaphore {
void PrepareFork();
void AfterFork(bool child);
void ReleaseForUnload();
}  // namespace semaphore
namespace session_holders {
void PrepareFork();
void AfterFork(bool child);
void ReleaseForUnload();
}  // namespace session_holders
namespace atomic_file {
// Also the watch queue's lock (file_watch), taken inside the cache's.
void PrepareFork();
void AfterFork(bool child);
void ReleaseForUnload();
}  // namespace atomic_file
namespace file_watch {
void ReleaseForUnload();
}  // namespace file_watch
namespace profile_files {
void ReleaseForUnload();
}  // namespace profile_files
namespace safe_open {
void PrepareFork();
void AfterFork();
void ReleaseForUnload();
}  // namespace safe_open
namespace system {
// The cached process id, in the child.
void AfterForkInChild();
}  // namespace system

}  // namespace zaridere::platform

#endif  // ZARIDERE_PLATFORM_POSIX_FORK_REGISTRY_H_
