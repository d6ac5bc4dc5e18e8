// The shared object's load entry: the constructor and destructor pair that
// takes DllMain's place.
#include "api/library.h"

namespace {

__attribute__((constructor)) void ZaridereLoad() { zaridere::LibraryAttach(); }

__attribute__((destructor)) void ZaridereUnload() { zaridere::LibraryDetach(); }

}  // namespace
