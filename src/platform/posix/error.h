// SPDX-License-Identifier: MIT
// The one place where errno values meet the library's error codes, which are
// the Win32 ones on both targets (see common/platform.h).
#ifndef ZARIDERE_PLATFORM_POSIX_ERROR_H_
#define ZARIDERE_PLATFORM_POSIX_ERROR_H_

#include <cstdint>

namespace zaridere::platform {

// Codes at or above this bit carry an errno that has no Win32 counterpart
// in their low bits. Bit 29 is the one Win32 leaves to applications, so such
// a code never collides with a system code.
inline constexpr uint32_t kErrnoCodeBit = 0x20000000;

// The error code for an errno value: ENOENT 2, ENOTDIR 3, EACCES and EPERM
// 5, ENOMEM 8, EINVAL 87, EEXIST 183, ENAMETOOLONG 206 and a few more; any
// other errno becomes kErrnoCodeBit | err. 0 stays 0.
uint32_t ErrorFromErrno(int err);

// The errno value an error code stands for (the first errno that maps to
// it), or 0 when the code names none.
int ErrnoFromError(uint32_t code);

}  // namespace zaridere::platform

#endif  // ZARIDERE_PLATFORM_POSIX_ERROR_H_
