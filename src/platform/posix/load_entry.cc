// SPDX-License-Identifier: MIT
// The shared object's load entry: the constructor and destructor pair that
// takes DllMain's place.
#include "common/load_hooks.h"

namespace {

__attribute__((constructor)) void ZaridereLoad() {
  zaridere::LibraryLoadHook();
}

// The destructor runs at exit() and at dlclose() alike; other threads may
// still run at exit(), so both are the ordinary unload.
__attribute__((destructor)) void ZaridereUnload() {
  zaridere::LibraryUnloadHook(false);
}

}  // namespace
