#include "platform/posix/lock_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/digest.h"
#include "common/platform.h"
#include "platform/posix/error.h"

namespace zaridere::platform::lock_file {

uint32_t EnsurePrivateFolder(const std::string& path) {
  // mkdir first and judge what is there afterwards: checking before creating
  // would leave a window in which another user could put a link in place.
  int made = mkdir(path.c_str(), 0700);
  int mkdir_errno = made == 0 ? 0 : errno;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && mkdir_errno != 0 && mkdir_errno != EEXIST) {
      err = mkdir_errno;
    }
    // A symbolic link (ELOOP) or something else than a folder (ENOTDIR)
    // stands where the folder belongs: refused.
    return err == ELOOP || err == ENOTDIR ? kErrorAccessDenied
                                          : ErrorFromErrno(err);
  }
  struct stat st {};
  uint32_t result = kErrorSuccess;
  if (fstat(fd, &st) != 0) {
    result = ErrorFromErrno(errno);
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    result = kErrorAccessDenied;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    result = ErrorFromErrno(errno);
  }
  close(fd);
  return result;
}

namespace {

// A usable XDG_RUNTIME_DIR: absolute, a directory itself (not a link to
// one), ours, and one we may create entries in.
bool UsableRuntimeDir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  if (lstat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         access(dir, W_OK | X_OK) == 0;
}

}  // namespace

uint32_t BaseFolder(std::string* out) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path;
  if (UsableRuntimeDir(runtime)) {
    path = runtime;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += '/';
    path += "vuvezored";
  } else {
    path = "/tmp/vuvezored-" + std::to_string(geteuid());
  }
  // Leave room below PATH_MAX for what callers append (Temp, locks, files).
  if (path.size() + 2 * kMaxFileName + 16 > PATH_MAX) {
    return kErrorFilenameTooLong;
  }
  uint32_t result = EnsurePrivateFolder(path);
  if (result == kErrorSuccess) *out = std::move(path);
  return result;
}

uint32_t LocksFolder(std::string* out) {
  std::string base;
  uint32_t result = BaseFolder(&base);
  if (result != kErrorSuccess) return result;
  base += "/locks";
  result = EnsurePrivateFolder(base);
  if (result == kErrorSuccess) *out = std::move(base);
  return result;
}

size_t SyncNameCharacters(const char* name, size_t length) {
  size_t characters = 0;
  for (size_t i = 0; i < length; ++i, ++characters) {
    if (static_cast<unsigned char>(name[i]) >= 0x81 && i + 1 < length) ++i;
  }
  return characters;
}

bool FileNameFor(const char* name, size_t length, std::string* out) {
  if (SyncNameCharacters(name, length) > kLongestSyncName) return false;
  std::string result;
  result.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && i > 0);
    if (plain) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHexDigits[c >> 4];
      result += kHexDigits[c & 15];
    }
  }
  // A name that Windows takes must work here too, though its spelling may
  // pass what one file name holds.
  *out = ShortenedName(result, kMaxFileName);
  return true;
}

namespace {

int LockOp(int fd, int cmd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;  // Must be 0 for OFD locks.
  for (;;) {
    if (fcntl(fd, cmd, &fl) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // Both answers mean "held by another description".
    return err == EACCES ? EAGAIN : err;
  }
}

}  // namespace

int TryWriteLock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_WRLCK, byte);
}
int TryReadLock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_RDLCK, byte);
}
int LockWait(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLKW, F_WRLCK, byte);
}
int Unlock(int fd, off_t byte) {
  return LockOp(fd, F_OFD_SETLK, F_UNLCK, byte);
}

}  // namespace zaridere::platform::lock_file
