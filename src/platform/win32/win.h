// SPDX-License-Identifier: MIT
// <windows.h> for the Win32 layer. Some of the seam's names are also
// Win32's A/W-selecting macros; they are dropped here, and this layer calls
// the A functions by their full names.
#ifndef ZARIDERE_PLATFORM_WIN32_WIN_H_
#define ZARIDERE_PLATFORM_WIN32_WIN_H_

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#undef CreateSemaphore
#undef CreateMutex
#undef GetProfileInt
#undef GetProfileString
#undef WriteProfileString

#include "common/failure_note.h"

namespace zaridere::platform::os {

// Notes why a service fails (common/failure_note.h) and leaves `code` as
// the thread's last error, as the service's callers may read it: mingw
// keeps thread-local storage through TlsGetValue, which clears the last
// error whenever the note is touched.
inline void NoteFailure(const char* path, DWORD code) {
  failure::NoteSystem(path, code);
  SetLastError(code);
}

}  // namespace zaridere::platform::os

#endif  // ZARIDERE_PLATFORM_WIN32_WIN_H_
