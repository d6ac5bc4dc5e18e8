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

#endif  // ZARIDERE_PLATFORM_WIN32_WIN_H_
