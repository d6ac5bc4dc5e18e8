// SPDX-License-Identifier: MIT
// DllMain: the system calls it when the library is attached to or detached
// from a process, and when threads start and end.
#include <windows.h>

#include "common/load_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      zaridere::LibraryLoadHook();
      break;
    case DLL_PROCESS_DETACH:
      zaridere::LibraryUnloadHook();
      break;
    default:
      break;
  }
  return TRUE;
}
