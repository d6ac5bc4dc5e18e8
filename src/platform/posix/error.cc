// SPDX-License-Identifier: MIT
#include "platform/posix/error.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/failure_note.h"

namespace zaridere::platform {

namespace {

struct Mapping {
  int err;
  uint32_t code;
};

// Where several errno values share a code, the first one listed is the one
// ErrnoFromError answers, so it is the closest to the code's meaning.
constexpr Mapping kMappings[] = {
    {ENOENT, 2},          // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},         // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},          //
    {EACCES, 5},          // ERROR_ACCESS_DENIED
    {EPERM, 5},           //
    {EISDIR, 5},          // Win32 answers access denied for a directory.
    {ELOOP, 5},           // A refused symbolic link.
    {EBADF, 6},           // ERROR_INVALID_HANDLE
    {ENOMEM, 8},          // ERROR_NOT_ENOUGH_MEMORY
    {EXDEV, 17},          // ERROR_NOT_SAME_DEVICE
    {EROFS, 19},          // ERROR_WRITE_PROTECT
    {ENODEV, 21},         // ERROR_NOT_READY
    {ESPIPE, 25},         // ERROR_SEEK
    {EIO, 31},            // ERROR_GEN_FAILURE
    {EAGAIN, 33},         // ERROR_LOCK_VIOLATION
    {ENOTSUP, 50},        // ERROR_NOT_SUPPORTED
    {ENOSYS, 50},         //
    {EINVAL, 87},         // ERROR_INVALID_PARAMETER
    {EPIPE, 109},         // ERROR_BROKEN_PIPE
    {ENOSPC, 112},        // ERROR_DISK_FULL
    {EDQUOT, 112},        //
    {ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
    {EBUSY, 170},         // ERROR_BUSY
    {EEXIST, 183},        // ERROR_ALREADY_EXISTS
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {EFBIG, 223},         // ERROR_FILE_TOO_LARGE
    {EINTR, 995},         // ERROR_OPERATION_ABORTED
    {EDEADLK, 1131},      // ERROR_POSSIBLE_DEADLOCK
    {EMLINK, 1142},       // ERROR_TOO_MANY_LINKS
    {ETIMEDOUT, 1460},    // ERROR_TIMEOUT
};

// The last mapping this thread made, so that a failure noted from its code
// alone names the errno the system call gave.
thread_local int t_mapped_errno = 0;
thread_local uint32_t t_mapped_code = 0;

uint32_t MapErrno(int err) {
  for (const Mapping& m : kMappings) {
    if (m.err == err) return m.code;
  }
  return kErrnoCodeBit | static_cast<uint32_t>(err);
}

}  // namespace

uint32_t ErrorFromErrno(int err) {
  if (err == 0) return 0;
  const uint32_t code = MapErrno(err);
  t_mapped_errno = err;
  t_mapped_code = code;
  return code;
}

int ErrnoFromError(uint32_t code) {
  if (code == 0) return 0;
  if ((code & kErrnoCodeBit) != 0) {
    return static_cast<int>(code & (kErrnoCodeBit - 1));
  }
  for (const Mapping& m : kMappings) {
    if (m.code == code) return m.err;
  }
  return 0;
}

const char* ErrnoName(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  return strerrorname_np(err);
#else
  (void)err;
  return nullptr;
#endif
}

void NoteErrno(const char* path, int err, const char* what) {
  failure::NoteSystem(path, static_cast<uint32_t>(err), what);
}

void NoteRefusal(const char* path, int err, const char* what) {
  failure::NoteRefusal(path, static_cast<uint32_t>(err), what);
}

void NoteError(const char* path, uint32_t code, const char* what) {
  int err = code != 0 && code == t_mapped_code ? t_mapped_errno
                                               : ErrnoFromError(code);
  NoteErrno(path, err != 0 ? err : EIO, what);
}

}  // namespace zaridere::platform
