// SPDX-License-Identifier: MIT
// Descriptors for the POSIX layer: an owner that closes one on every path,
// and one loop that finishes a write that a signal or a short write
// interrupted.
#ifndef ZARIDERE_PLATFORM_POSIX_FD_IO_H_
#define ZARIDERE_PLATFORM_POSIX_FD_IO_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zaridere::platform {

// Closes its descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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
