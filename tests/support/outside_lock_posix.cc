// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include "outside_lock.h"

namespace zaridere::test {

int HoldCountFromOutside(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -20;
  // Open file description locks require l_pid to be 0, so the struct is zeroed; owned by the
  // descriptor's open file, the lock conflicts even within one process.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 1;
  for (int i = 0; fcntl(fd, F_OFD_SETLK, &fl) != 0; ++i) {
    if (i > 10000) {
      close(fd);
      return -21;
    }
    usleep(200);
  }
  return fd;
}

}  // namespace zaridere::test
