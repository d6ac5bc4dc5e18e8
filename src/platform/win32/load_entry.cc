// SPDX-License-Identifier: MIT
// DllMain: the system calls it when the library is attached to or detached
// from a process, and when threads start and end.
#include <windows.h>

#include "common/load_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      zaridere::LibraryLoadHook();
      break;
    case DLL_PROCESS_DETACH:
      // A non-null `reserved` means the process is ending: its other
      // threads were ended wherever they stood, holding what they held, and
      // this runs under the loader lock. FreeLibrary passes null, with
      // every thread still running and no call in progress.
      zaridere::LibraryUnloadHook(reserved != nullptr
                                      ? zaridere::UnloadKind::kExitThreadsGone
                                      : zaridere::UnloadKind::kUnload);
      break;
    default:
      break;
  }
  return TRUE;
}
