// SPDX-License-Identifier: MIT
// The one place where errno values meet the library's error codes, which are
// the Win32 ones on both targets (see common/platform.h).
#ifndef ZARIDERE_PLATFORM_POSIX_ERROR_H_
#define ZARIDERE_PLATFORM_POSIX_ERROR_H_

#include <cerrno>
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

// Whether an errno says that a path names nothing: ENOENT, or ENOTDIR for a
// level above it that is no folder.
inline bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// The errno value an error code stands for (the first errno that maps to
// it), or 0 when the code names none.
int ErrnoFromError(uint32_t code);

// The symbolic name of an errno value ("EACCES"), or null when the C
// library knows none.
const char* ErrnoName(int err);

// Notes why a service fails (common/failure_note.h): `err` on `path`.
void NoteErrno(const char* path, int err, const char* what = nullptr);
// The same for a folder or file this layer refuses to use (why: `what`).
void NoteRefusal(const char* path, int err, const char* what);
// The same where only the error code that the service answers is at hand:
// the errno is the one this thread's last ErrorFromErrno made that code
// from (so EMFILE stays EMFILE, not ENFILE), else the one ErrnoFromError
// answers; a code that stands for no errno is noted as EIO.
void NoteError(const char* path, uint32_t code, const char* what = nullptr);

}  // namespace zaridere::platform

#endif  // ZARIDERE_PLATFORM_POSIX_ERROR_H_
