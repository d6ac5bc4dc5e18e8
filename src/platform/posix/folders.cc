// SPDX-License-Identifier: MIT
#include "platform/posix/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/failure_note.h"
#include "common/platform.h"
#include "platform/posix/error.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::folders {

namespace {

// Removes the entries of the open folder `fd` that belong to another user.
// False when one of them cannot be removed.
bool RemoveForeignEntries(int fd) {
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    close(dup_fd);
    return false;
  }
  bool ok = true;
  uid_t me = geteuid();
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid == me) continue;
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (unlinkat(fd, e->d_name, flags) != 0 && errno != ENOENT) ok = false;
  }
  closedir(dir);
  return ok;
}

}  // namespace

// Why a folder is refused, for people; the errno noted with each is the
// one that comes closest.
constexpr char kRefusedLink[] = "refused: a symbolic link";
constexpr char kRefusedKind[] = "refused: not a folder";
constexpr char kRefusedOwner[] = "refused: another user's";
constexpr char kRefusedEntries[] =
    "refused: others could write in it, and what they left cannot be "
    "removed";

// Every failure these folder functions answer is the failure of the
// service that asked, so each notes its reason where it finds it.
uint32_t EnsurePrivateFolder(const std::string& path) {
  // mkdir first and judge what is there afterwards: checking before creating
  // would leave a window in which another user could put a link in place.
  int made = safe_open::MakeDirectory(path.c_str(), 0700);
  int mkdir_errno = made == 0 ? 0 : errno;
  int fd = safe_open::OpenDirectory(path.c_str());
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && mkdir_errno != 0 && mkdir_errno != EEXIST) {
      err = mkdir_errno;
    }
    // A symbolic link (ELOOP) or something else than a folder (ENOTDIR)
    // stands where the folder belongs: refused. ENOTDIR may also come from
    // a level above that is no folder, which is no refusal of this one.
    struct stat there {};
    const bool present = lstat(path.c_str(), &there) == 0;
    const char* why = nullptr;
    if (present && S_ISLNK(there.st_mode)) {
      why = kRefusedLink;
    } else if (present && !S_ISDIR(there.st_mode)) {
      why = kRefusedKind;
    }
    if (why != nullptr) {
      NoteRefusal(path.c_str(), why == kRefusedLink ? ELOOP : ENOTDIR, why);
    } else {
      NoteErrno(path.c_str(), err);
    }
    return err == ELOOP || err == ENOTDIR ? kErrorAccessDenied
                                          : ErrorFromErrno(err);
  }
  struct stat st {};
  uint32_t result = kErrorSuccess;
  if (fstat(fd, &st) != 0) {
    NoteErrno(path.c_str(), errno);
    result = ErrorFromErrno(errno);
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    NoteRefusal(path.c_str(), S_ISDIR(st.st_mode) ? EACCES : ENOTDIR,
                S_ISDIR(st.st_mode) ? kRefusedOwner : kRefusedKind);
    result = kErrorAccessDenied;
  } else if ((st.st_mode & 077) != 0) {
    if (fchmod(fd, 0700) != 0) {
      NoteErrno(path.c_str(), errno);
      result = ErrorFromErrno(errno);
    } else if ((st.st_mode & 022) != 0 && !RemoveForeignEntries(fd)) {
      // Others could write here: what they left is not ours to use.
      NoteRefusal(path.c_str(), EACCES, kRefusedEntries);
      result = kErrorAccessDenied;
    }
  }
  close(fd);
  return result;
}

uint32_t MakePrivateFolders(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    NoteErrno(path.c_str(), ENOENT, "not an absolute path");
    return kErrorPathNotFound;
  }
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string level = path.substr(0, slash);
    if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      NoteErrno(level.c_str(), errno);
      return ErrorFromErrno(errno);
    }
  }
  return EnsurePrivateFolder(path);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && pw.pw_dir != nullptr && pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return "";
}

namespace {

// Whether XDG_RUNTIME_DIR is usable: absolute, a directory itself (not a
// link to one), ours, writable by nobody else, and one we may create
// entries in. Null when it is, else why not, for people.
const char* RuntimeDirRefusal(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return "it is not set";
  if (dir[0] != '/') return "it is not an absolute path";
  struct stat st {};
  if (lstat(dir, &st) != 0) return "it does not exist";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if ((st.st_mode & 022) != 0) return "others may write in it";
  if (access(dir, W_OK | X_OK) != 0) return "you may not make entries in it";
  return nullptr;
}

bool UsableRuntimeDir(const char* dir) {
  return RuntimeDirRefusal(dir) == nullptr;
}

}  // namespace

namespace {

// The base folder's path and whether it lies in XDG_RUNTIME_DIR.
uint32_t BasePath(std::string* out, bool* in_runtime_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path;
  bool in_runtime = UsableRuntimeDir(runtime);
  if (in_runtime) {
    path = runtime;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path += '/';
    path += "vuvezored";
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string folder;
    if (cache != nullptr && cache[0] == '/') {
      folder = cache;
    } else {
      std::string home = HomeFolder();
      if (home.empty()) {
        NoteErrno(nullptr, ENOENT,
                  "no base folder: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME "
                  "nor HOME names one, and the user has no home folder");
        return kErrorPathNotFound;
      }
      folder = home + "/.cache";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    path = folder + "/vuvezored-runtime";
  }
  // Leave room below PATH_MAX for what callers append (Temp, locks, files).
  if (path.size() + 2 * kMaxFileName + 16 > PATH_MAX) {
    NoteErrno(path.c_str(), ENAMETOOLONG,
              "too long a path for the base folder and the files in it");
    return kErrorFilenameTooLong;
  }
  *out = std::move(path);
  *in_runtime_dir = in_runtime;
  return kErrorSuccess;
}

}  // namespace

uint32_t BaseFolderPath(std::string* out) {
  std::string path;
  bool in_runtime = false;
  uint32_t result = BasePath(&path, &in_runtime);
  if (result != kErrorSuccess) return result;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())) {
    if (S_ISLNK(st.st_mode)) {
      NoteRefusal(path.c_str(), ELOOP, kRefusedLink);
    } else if (!S_ISDIR(st.st_mode)) {
      NoteRefusal(path.c_str(), ENOTDIR, kRefusedKind);
    } else {
      NoteRefusal(path.c_str(), EACCES, kRefusedOwner);
    }
    return kErrorAccessDenied;
  }
  *out = std::move(path);
  return kErrorSuccess;
}

uint32_t BaseFolder(std::string* out) {
  std::string path;
  bool in_runtime = false;
  uint32_t result = BasePath(&path, &in_runtime);
  if (result != kErrorSuccess) return result;
  result = in_runtime ? EnsurePrivateFolder(path) : MakePrivateFolders(path);
  // Everything below the base is reached through the descriptor checked
  // here, so that a folder above it swapped later leads nowhere else.
  if (result == kErrorSuccess) {
    result = safe_open::AdoptBase(path);
    if (result != kErrorSuccess) NoteError(path.c_str(), result);
  }
  if (result != kErrorSuccess) safe_open::RefuseBase(path);
  // The session folder inside is checked whenever the base is handed out,
  // so that one another user made or could write is never used.
  if (result == kErrorSuccess) {
    struct stat st {};
    std::string temp = path + "/Temp";
    if (safe_open::Stat(temp.c_str(), &st) == 0) {
      result = EnsurePrivateFolder(temp);
    }
  }
  if (result == kErrorSuccess) *out = std::move(path);
  return result;
}

BaseChoice ChooseBase() {
  BaseChoice choice;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr) choice.runtime_dir = runtime;
  choice.runtime_refusal = RuntimeDirRefusal(runtime);
  failure::Quiet quiet;
  bool in_runtime = false;
  choice.error = BasePath(&choice.base, &in_runtime);
  return choice;
}

std::string StateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vuvezored";
  std::string home = HomeFolder();
  return home.empty() ? home : home + "/.local/state/vuvezored";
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

}  // namespace zaridere::platform::folders
