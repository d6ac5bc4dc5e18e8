// SPDX-License-Identifier: MIT
// System information, folders, files and clock.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/interned.h"
#include "common/name_list.h"
#include "common/platform.h"
#include "platform/posix/error.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/folders.h"
#include "platform/posix/fork_registry.h"
#include "platform/posix/safe_open.h"

namespace zaridere::platform::os {

namespace {

// The process the library was loaded into. Set by a constructor that runs
// before every ordinary one, the library's load entry included.
pid_t g_load_pid = 0;

// The calling process's id, kept so that the item calls, which ask for it
// on every transfer, need no system call. fork() updates it in the child;
// a child made without running fork handlers (a raw clone) must exec
// before it uses the library.
std::atomic<pid_t> g_pid{0};

__attribute__((constructor(101))) void RecordLoadPid() {
  g_load_pid = getpid();
  g_pid.store(g_load_pid, std::memory_order_relaxed);
  fork_registry::Install();
}

// The name of the user's codeset (LC_ALL, LC_CTYPE, LANG), found without
// touching the program's own locale.
std::string UserCodeset() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return "";
  std::string codeset = nl_langinfo_l(CODESET, user);
  freelocale(user);
  return codeset;
}

// Converts code-page-949 text to `codeset`; false when some byte has no
// conversion or the converter is missing.
bool FromCp949(const std::string& in, const std::string& codeset,
               std::string* out) {
  if (codeset.empty()) return false;
  iconv_t cd = iconv_open(codeset.c_str(), "CP949");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = result.data();
  size_t dst_left = result.size();
  bool ok =
      iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) &&
      iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  result.resize(result.size() - dst_left);
  *out = std::move(result);
  return true;
}

}  // namespace

bool QueryOsVersion(bool, uint32_t* platform_id, uint32_t* major) {
  utsname u{};
  if (uname(&u) != 0) return false;
  *platform_id = 0;
  *major = static_cast<uint32_t>(std::strtoul(u.release, nullptr, 10));
  return true;
}

namespace {

uint32_t BaseFolderInto(char* buf, uint32_t size, bool create) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  std::string base;
  try {
    uint32_t r =
        create ? folders::BaseFolder(&base) : folders::BaseFolderPath(&base);
    if (r != kErrorSuccess) return 0;
  } catch (...) {
    return 0;
  }
  if (buf == nullptr || base.size() >= size) return 0;
  std::memcpy(buf, base.c_str(), base.size() + 1);
  return static_cast<uint32_t>(base.size());
}

}  // namespace

uint32_t WindowsDirectory(char* buf, uint32_t size) {
  return BaseFolderInto(buf, size, true);
}

uint32_t WindowsDirectoryPath(char* buf, uint32_t size) {
  return BaseFolderInto(buf, size, false);
}

// There is no roaming folder on POSIX: the base folder serves instead.
bool AppDataFolder(char* buf, uint32_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  return false;
}

char PathSeparator() { return '/'; }

size_t LongestFileName() { return folders::kMaxFileName; }

// File names are case-sensitive here, so two spellings are two names.
void FoldNameCase(char*) {}

// Every byte is one character here, and stands for itself.
size_t CarriedCharLength(const char*, size_t n) { return n > 0 ? 1 : 0; }

namespace {

// Line breaks become blanks, so that whatever the text holds it stays one
// line. In code page 949 a line break byte never stands inside a
// double-byte character.
void OneLine(std::string* text) {
  for (char& c : *text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

}  // namespace

void ShowMessage(const char* text, const char* caption, uint32_t,
                 const char* detail) {
  try {
    std::string line;
    if (caption != nullptr && caption[0] != '\0') {
      line = caption;
      line += ": ";
    }
    line += text != nullptr ? text : "";
    OneLine(&line);
    std::string converted;
    if (FromCp949(line, UserCodeset(), &converted)) line = std::move(converted);
    if (detail != nullptr && detail[0] != '\0') {
      std::string more = detail;
      OneLine(&more);
      if (!line.empty() && line.back() != ' ') line += ' ';
      line += more;
    }
    line += '\n';
    WriteAll(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

void DescribeSystemCode(uint32_t code, char* text, size_t text_size, char* name,
                        size_t name_size) {
  const int err = static_cast<int>(code);
  char buf[256];
  // The GNU strerror_r answers its text, which need not be in buf.
  const char* known = strerror_r(err, buf, sizeof buf);
  const char* symbol = ErrnoName(err);
  if (text_size > 0) std::snprintf(text, text_size, "%s", known);
  if (name_size > 0) {
    if (symbol != nullptr) {
      std::snprintf(name, name_size, "%s", symbol);
    } else {
      std::snprintf(name, name_size, "error %u", code);
    }
  }
}

void WriteDiagnosticLine(const char* line) {
  try {
    std::string out = line != nullptr ? line : "";
    OneLine(&out);
    out += '\n';
    WriteAll(STDERR_FILENO, out.data(), out.size());
  } catch (...) {
  }
}

char* SystemErrorText(uint32_t code) {
  int err = ErrnoFromError(code);
  char buf[256];
  const char* text = nullptr;
  if (err != 0 || code == kErrorSuccess) {
    text = strerror_r(err, buf, sizeof buf);
  } else {
    std::snprintf(buf, sizeof buf, "error %u", code);
    text = buf;
  }
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(Alloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

uint32_t ProcessId() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(pid != 0 ? pid : getpid());
}

bool IsForkedChild() {
  return g_load_pid != 0 && static_cast<pid_t>(ProcessId()) != g_load_pid;
}

namespace {

// $XDG_STATE_HOME/vuvezored/raver.log, with the usual default of
// ~/.local/state; with `make` the folder is created on the way. A log
// folder that is not ours alone is never written into: the log goes into
// the base folder then.
const char* LogFileIn(bool make) {
  try {
    std::string base;
    auto in_base = [&]() -> const char* {
      const uint32_t r =
          make ? folders::BaseFolder(&base) : folders::BaseFolderPath(&base);
      if (r != kErrorSuccess) return "raver.log";
      return InternedText(base + "/raver.log");
    };
    std::string folder = folders::StateFolder();
    // Without a home folder the log goes into the base folder.
    if (folder.empty()) return in_base();
    if (make) {
      if (folders::MakePrivateFolders(folder) != kErrorSuccess) {
        return in_base();
      }
    } else {
      // Named as DefaultLogFile would name it: a missing folder would be
      // made, one of ours used, any other refused.
      struct stat st {};
      if (lstat(folder.c_str(), &st) == 0 &&
          (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())) {
        return in_base();
      }
    }
    return InternedText(folder + "/raver.log");
  } catch (...) {
    return "raver.log";
  }
}

}  // namespace

const char* DefaultLogFile() { return LogFileIn(true); }

const char* DefaultLogFilePath() { return LogFileIn(false); }

// Paths below the base folder are reached through its checked descriptor
// (safe_open.h), which may allocate: memory that runs out is a failure here,
// never an exception, since lock handles are closed through this in
// destructors.
bool RemoveFile(const char* path) {
  try {
    return safe_open::Unlink(path) == 0;
  } catch (...) {
    return false;
  }
}

bool PathExists(const char* path) {
  struct stat st {};
  return safe_open::Stat(path, &st) == 0;
}

char* ListFiles(const char* folder, const char* suffix) {
  if (folder == nullptr || suffix == nullptr) return nullptr;
  try {
    std::string list;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(
        safe_open::OpenDirectoryStream(folder), closedir);
    if (dir == nullptr && errno != ENOENT) return nullptr;
    if (dir != nullptr) {
      const size_t n = std::strlen(suffix);
      while (dirent* e = readdir(dir.get())) {
        const size_t len = std::strlen(e->d_name);
        if (len < n || std::strcmp(e->d_name + len - n, suffix) != 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            !S_ISREG(st.st_mode)) {
          continue;
        }
        AppendName(&list, std::string_view(e->d_name, len));
      }
    }
    return AllocNameList(list);
  } catch (...) {
    return nullptr;
  }
}

void RemoveEmptyFiles(const char* folder, const char* suffix,
                      EmptyFileCheck may_remove) {
  if (folder == nullptr || suffix == nullptr) return;
  try {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(
        safe_open::OpenDirectoryStream(folder), closedir);
    if (dir == nullptr) return;
    const int dir_fd = dirfd(dir.get());
    const size_t n = std::strlen(suffix);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir.get())) {
      const size_t len = std::strlen(e->d_name);
      if (len < n || std::strcmp(e->d_name + len - n, suffix) != 0) continue;
      struct stat st {};
      if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_size == 0) {
        names.emplace_back(e->d_name, len);
      }
    }
    for (const std::string& name : names) {
      // Held open from before it is judged until it is removed, so that its
      // inode cannot be given to another file meanwhile: the name then
      // leads either to the very file judged or to another, which stays.
      const int fd = safe_open::OpenAt(dir_fd, name.c_str(), O_RDONLY);
      if (fd < 0) continue;
      struct stat held {};
      bool remove = false;
      try {
        remove = fstat(fd, &held) == 0 && held.st_size == 0 &&
                 may_remove(name.c_str());
      } catch (...) {
      }
      struct stat named {};
      if (remove &&
          fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
          named.st_size == 0) {
        unlinkat(dir_fd, name.c_str(), 0);
      }
      close(fd);
    }
  } catch (...) {
  }
}

// An entry that is there already is what the callers look for first, so
// only another failure is noted.
bool MakeDirectory(const char* path) {
  try {
    if (safe_open::MakeDirectory(path, 0700) == 0) return true;
  } catch (...) {
    errno = ENOMEM;
  }
  if (errno != EEXIST) NoteErrno(path, errno);
  return false;
}

struct types::FileClaimObject {
  FileClaimObject() = default;
  FileClaimObject(const FileClaimObject&) = delete;
  FileClaimObject& operator=(const FileClaimObject&) = delete;
  ~FileClaimObject() {
    if (dir_fd >= 0) close(dir_fd);
  }
  int dir_fd = -1;
  std::string name;
};

FileClaim ClaimFile(const char* path) {
  try {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
      NoteErrno(path, EINVAL);
      return nullptr;
    }
    auto claim = std::make_unique<FileClaimObject>();
    claim->name = slash + 1;
    const std::string folder(path, slash == path ? 1 : slash - path);
    // The folder is opened before the file is made: once the file is there,
    // taking it back must not depend on a descriptor that may no longer be
    // had. Both are resolved as every other path of ours is.
    claim->dir_fd = safe_open::OpenDirectory(folder.c_str());
    if (claim->dir_fd < 0) {
      NoteErrno(path, errno);
      return nullptr;
    }
    int fd = safe_open::OpenAt(claim->dir_fd, claim->name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno != EEXIST) NoteErrno(path, errno);
      return nullptr;
    }
    close(fd);
    return claim.release();
  } catch (...) {
    NoteErrno(path, ENOMEM);
    return nullptr;
  }
}

void KeepClaimedFile(FileClaim claim) { delete claim; }

bool RemoveClaimedFile(FileClaim claim) {
  if (claim == nullptr) return false;
  const bool removed = unlinkat(claim->dir_fd, claim->name.c_str(), 0) == 0;
  delete claim;
  return removed;
}

bool CreateFileExclusive(const char* path) {
  FileClaim claim = ClaimFile(path);
  KeepClaimedFile(claim);
  return claim != nullptr;
}

// A FIFO, socket or device named as the log is refused without waiting
// (safe_open.h), so a report never hangs on it.
bool AppendText(const char* path, const char* text) {
  int fd = safe_open::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text, std::strlen(text));
  if (close(fd) != 0) ok = false;
  return ok;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

bool LocalCalendar(int64_t t, CalendarTime* out) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  *out = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return true;
}

}  // namespace zaridere::platform::os

namespace zaridere::platform::system {

void AfterForkInChild() {
  os::g_pid.store(getpid(), std::memory_order_relaxed);
}

}  // namespace zaridere::platform::system
