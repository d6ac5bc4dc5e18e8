// SPDX-License-Identifier: MIT
// The shared object's load entry: the constructor and destructor pair that
// takes DllMain's place. docs/DESIGN.md ("Load and unload") has the order
// of teardown this relies on.
#include <atomic>

#include "common/load_hooks.h"
#include "platform/posix/fork_registry.h"

// The C++ runtime's registration of an exit handler, bound to this object:
// the C library drops it when the object is unloaded, so it never runs
// after a dlclose(). (A plain atexit() handler may be kept by a sanitizer's
// interceptor and called at exit from an object that is gone.)
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace {

// Set by the exit handler registered at load. exit() runs that handler
// before the destructor below; dlclose() runs the destructor first. So the
// destructor tells the two apart.
std::atomic<bool> g_exiting{false};

void MarkExiting(void*) { g_exiting.store(true); }

__attribute__((constructor)) void ZaridereLoad() {
  // When it cannot be registered, every unload counts as a dlclose(): the
  // links are given back all the same, and only the release of descriptors
  // at exit is work that the exit would have done anyway.
  __cxa_atexit(MarkExiting, nullptr, &__dso_handle);
  zaridere::LibraryLoadHook();
}

__attribute__((destructor)) void ZaridereUnload() {
  if (g_exiting.load()) {
    // exit(): other threads may still be inside a call, and everything
    // they use stays; the system closes our descriptors with the process.
    zaridere::LibraryUnloadHook(zaridere::UnloadKind::kExit);
    return;
  }
  // dlclose(): no call is in progress; once the links are given back,
  // whatever the process keeps open for us goes, so that a library loaded
  // and unloaded many times leaves nothing behind.
  zaridere::LibraryUnloadHook(zaridere::UnloadKind::kUnload);
  zaridere::platform::fork_registry::ReleaseForUnload();
}

}  // namespace
