// SPDX-License-Identifier: MIT
// The shared object's load entry: the constructor and destructor pair that
// takes DllMain's place. docs/DESIGN.md ("Load and unload") has the order
// of teardown this relies on.
#include <atomic>
#include <cstdlib>

#include "common/load_hooks.h"
#include "platform/posix/fork_registry.h"

namespace {

// Set by the exit handler registered at load. exit() runs that handler
// before the destructor below; dlclose() runs the destructor first. So the
// destructor tells the two apart.
std::atomic<bool> g_exiting{false};

void MarkExiting() { g_exiting.store(true); }

__attribute__((constructor)) void ZaridereLoad() {
  // When it cannot be registered, every unload counts as a dlclose(): the
  // links are given back all the same, and only the release of descriptors
  // at exit is work that the exit would have done anyway.
  std::atexit(MarkExiting);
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
