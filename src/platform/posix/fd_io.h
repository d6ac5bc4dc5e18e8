// SPDX-License-Identifier: MIT
// Writing to a descriptor for the POSIX layer: one loop that finishes what
// a signal or a short write interrupted.
#ifndef ZARIDERE_PLATFORM_POSIX_FD_IO_H_
#define ZARIDERE_PLATFORM_POSIX_FD_IO_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zaridere::platform {

// Writes all `length` bytes, restarting after EINTR and going on after a
// short write. False (errno set) on the first other failure. A regular file
// opened O_APPEND takes the bytes in one write, so lines of concurrent
// writers never interleave.
inline bool WriteAll(int fd, const void* data, size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, at, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zaridere::platform

#endif  // ZARIDERE_PLATFORM_POSIX_FD_IO_H_
