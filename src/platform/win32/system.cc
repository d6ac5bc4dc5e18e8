// SPDX-License-Identifier: MIT
// Thin wrappers over the Win32 system, shell and C runtime services.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/name_list.h"
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

namespace {
const DWORD g_load_pid = GetCurrentProcessId();
}  // namespace

bool QueryOsVersion(bool extended, uint32_t* platform_id, uint32_t* major) {
  // GetVersionExA is deprecated but is exactly the query wanted here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BOOL ok;
  if (extended) {
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof v;
    ok = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v));
    *platform_id = v.dwPlatformId;
    *major = v.dwMajorVersion;
  } else {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    ok = GetVersionExA(&v);
    *platform_id = v.dwPlatformId;
    *major = v.dwMajorVersion;
  }
#pragma GCC diagnostic pop
  return ok != FALSE;
}

uint32_t WindowsDirectory(char* buf, uint32_t size) {
  UINT n = GetWindowsDirectoryA(buf, size);
  if (n == 0 || n >= size) {
    NoteFailure(nullptr, n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  return n;
}

uint32_t WindowsDirectoryPath(char* buf, uint32_t size) {
  return WindowsDirectory(buf, size);
}

bool AppDataFolder(char* buf, uint32_t size) {
  // The lookup needs MAX_PATH bytes. It only asks: the folder is named
  // whether or not it is there, and nothing is created (the session's own
  // levels are made where the session is made).
  char path[MAX_PATH + 1] = {};
  HRESULT found =
      SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr,
                       SHGFP_TYPE_CURRENT, path);
  if (size == 0) return false;
  buf[0] = '\0';
  if (found != S_OK) return false;
  size_t n = std::strlen(path);
  // A cut path would name another folder.
  if (n >= size) return false;
  std::memcpy(buf, path, n + 1);
  return true;
}

char PathSeparator() { return '\\'; }

size_t LongestFileName() { return 0; }

void FoldNameCase(char* name) {
  if (name == nullptr || name[0] == '\0') return;
  size_t length = std::strlen(name);
  // Longer names are no object names at all (they are refused as too long).
  char copy[4 * kLongestSyncName + 1];
  if (length >= sizeof copy) return;
  // CharLowerBuffA converts through the ANSI code page, as the file services
  // do with a name, so names that reach one file fold to one text. It works
  // on a copy: a folded text of another length (which no code page measured
  // produced) would not be a faithful fold, and the name then stays.
  std::memcpy(copy, name, length + 1);
  DWORD done = CharLowerBuffA(copy, static_cast<DWORD>(length));
  if (done == length && std::strlen(copy) == length) {
    std::memcpy(name, copy, length);
  }
}

size_t CarriedCharLength(const char* text, size_t n) {
  if (text == nullptr || n == 0) return 0;
  // Every ANSI code page keeps ASCII as it is, one byte a character.
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  static const size_t longest = [] {
    CPINFO info{};
    return GetCPInfo(CP_ACP, &info) && info.MaxCharSize >= 1 &&
                   info.MaxCharSize <= 4
               ? static_cast<size_t>(info.MaxCharSize)
               : size_t{4};
  }();
  // The shortest run of bytes that converts is the character; a lead byte
  // alone does not convert. The way back must give the same bytes, since
  // some pairs (duplicates in code page 932, say) come back as others.
  for (size_t length = 1; length <= longest && length <= n; ++length) {
    WCHAR wide[4];
    const int w = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text,
                                      static_cast<int>(length), wide, 4);
    if (w <= 0) continue;
    char back[16];
    const int b = WideCharToMultiByte(CP_ACP, 0, wide, w, back, sizeof back,
                                      nullptr, nullptr);
    return b == static_cast<int>(length) && std::memcmp(back, text, length) == 0
               ? length
               : 0;
  }
  return 0;
}

// The box shows the message as it is written; the detail is for the
// one-line form of POSIX.
void ShowMessage(const char* text, const char* caption, uint32_t style,
                 const char*) {
  MessageBoxA(nullptr, text, caption, style);
}

char* SystemErrorText(uint32_t code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, code, LANG_USER_DEFAULT,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return nullptr;
  char* copy = static_cast<char*>(Alloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n);
  LocalFree(text);
  return copy;
}

namespace {

// The names of the codes the library meets most; others are "error N".
struct CodeName {
  DWORD code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT"},
    {ERROR_NOT_READY, "ERROR_NOT_READY"},
    {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION"},
    {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
    {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME"},
    {ERROR_BUSY, "ERROR_BUSY"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
    {ERROR_FILE_TOO_LARGE, "ERROR_FILE_TOO_LARGE"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
    {WAIT_TIMEOUT, "WAIT_TIMEOUT"},
    {ERROR_DIRECTORY, "ERROR_DIRECTORY"},
    {ERROR_NOT_OWNER, "ERROR_NOT_OWNER"},
    {ERROR_TOO_MANY_POSTS, "ERROR_TOO_MANY_POSTS"},
    {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES"},
    {ERROR_TIMEOUT, "ERROR_TIMEOUT"},
};

}  // namespace

void DescribeSystemCode(uint32_t code, char* text, size_t text_size, char* name,
                        size_t name_size) {
  if (text_size > 0) {
    text[0] = '\0';
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, LANG_USER_DEFAULT, text,
        static_cast<DWORD>(text_size > 0xFFFF ? 0xFFFF : text_size), nullptr);
    // The system's texts end in a full stop and a line break, which a
    // line of ours ends itself.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' ||
                     text[n - 1] == ' ' || text[n - 1] == '.')) {
      --n;
    }
    if (n == 0) {
      std::snprintf(text, text_size, "error %lu",
                    static_cast<unsigned long>(code));
    } else {
      text[n] = '\0';
    }
  }
  if (name_size > 0) {
    const char* known = nullptr;
    for (const CodeName& c : kCodeNames) {
      if (c.code == code) known = c.name;
    }
    if (known != nullptr) {
      std::snprintf(name, name_size, "%s", known);
    } else {
      std::snprintf(name, name_size, "error %lu",
                    static_cast<unsigned long>(code));
    }
  }
}

void WriteDiagnosticLine(const char* line) {
  try {
    std::string out = line != nullptr ? line : "";
    for (char& c : out) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    out += '\n';
    OutputDebugStringA(out.c_str());
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(err, out.data(), static_cast<DWORD>(out.size()), &written,
                nullptr);
    }
  } catch (...) {
  }
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

bool IsForkedChild() { return GetCurrentProcessId() != g_load_pid; }

const char* DefaultLogFile() { return "c:\\raver.log"; }

const char* DefaultLogFilePath() { return DefaultLogFile(); }

bool RemoveFile(const char* path) { return std::remove(path) == 0; }

bool PathExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

char* ListFiles(const char* folder, const char* suffix) {
  if (folder == nullptr || suffix == nullptr) return nullptr;
  try {
    std::string list;
    const std::string pattern = std::string(folder) + "\\*" + suffix;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return nullptr;
      }
    } else {
      const size_t n = std::strlen(suffix);
      try {
        do {
          // The pattern also matches short names; the long name decides.
          const size_t len = std::strlen(found.cFileName);
          if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
              len < n || std::strcmp(found.cFileName + len - n, suffix) != 0) {
            continue;
          }
          AppendName(&list, std::string_view(found.cFileName, len));
        } while (FindNextFileA(find, &found) != FALSE);
      } catch (...) {
        FindClose(find);
        throw;
      }
      FindClose(find);
    }
    return AllocNameList(list);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The identity and size of the file at `path`, opened with `access` and
// sharing `share`; the handle is left open in *kept when that is not null.
bool FileIdentity(const std::string& path, DWORD access, DWORD share,
                  BY_HANDLE_FILE_INFORMATION* info, HANDLE* kept) {
  // A reparse point is looked at as itself, never followed.
  HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, info) != FALSE;
  if (ok && kept != nullptr) {
    *kept = h;
  } else {
    CloseHandle(h);
  }
  return ok;
}

bool EmptyFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
}

}  // namespace

void RemoveEmptyFiles(const char* folder, const char* suffix,
                      EmptyFileCheck may_remove) {
  if (folder == nullptr || suffix == nullptr) return;
  try {
    std::vector<std::string> names;
    const std::string prefix = std::string(folder) + "\\";
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((prefix + "*" + suffix).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    const size_t n = std::strlen(suffix);
    try {
      do {
        const size_t len = std::strlen(entry.cFileName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            len >= n && std::strcmp(entry.cFileName + len - n, suffix) == 0 &&
            entry.nFileSizeHigh == 0 && entry.nFileSizeLow == 0) {
          names.emplace_back(entry.cFileName, len);
        }
      } while (FindNextFileA(find, &entry) != FALSE);
    } catch (...) {
      FindClose(find);
      throw;
    }
    FindClose(find);
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      // Held open from before it is judged until it is removed, so that its
      // file index cannot be given to another file meanwhile; it asks for no
      // access that would keep anyone else out.
      HANDLE held = INVALID_HANDLE_VALUE;
      BY_HANDLE_FILE_INFORMATION judged{};
      if (!FileIdentity(path, FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        &judged, &held)) {
        continue;
      }
      bool remove = false;
      try {
        remove = EmptyFile(judged) && may_remove(name.c_str());
      } catch (...) {
      }
      // Opened for deletion with nobody else writing: the size and index
      // are then those of the file the deletion takes.
      HANDLE doomed = INVALID_HANDLE_VALUE;
      BY_HANDLE_FILE_INFORMATION now{};
      if (remove && FileIdentity(path, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ, &now, &doomed)) {
        if (EmptyFile(now) &&
            now.dwVolumeSerialNumber == judged.dwVolumeSerialNumber &&
            now.nFileIndexHigh == judged.nFileIndexHigh &&
            now.nFileIndexLow == judged.nFileIndexLow) {
          FILE_DISPOSITION_INFO dispose{};
          dispose.DeleteFile = TRUE;
          SetFileInformationByHandle(doomed, FileDispositionInfo, &dispose,
                                     sizeof dispose);
        }
        CloseHandle(doomed);
      }
      CloseHandle(held);
    }
  } catch (...) {
  }
}

// An entry that is there already is what the callers look for first, so
// only another failure is noted.
bool MakeDirectory(const char* path) {
  if (CreateDirectoryA(path, nullptr) != FALSE) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) NoteFailure(path, error);
  return false;
}

// Here the claim is the path, copied before the file is made, so that
// taking the file back allocates nothing.
struct types::FileClaimObject {
  std::string path;
};

FileClaim ClaimFile(const char* path) {
  std::unique_ptr<FileClaimObject> claim;
  try {
    claim = std::make_unique<FileClaimObject>();
    claim->path = path;
  } catch (...) {
    NoteFailure(path, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      NoteFailure(path, error);
    }
    return nullptr;
  }
  CloseHandle(h);
  return claim.release();
}

void KeepClaimedFile(FileClaim claim) { delete claim; }

bool RemoveClaimedFile(FileClaim claim) {
  if (claim == nullptr) return false;
  const bool removed = DeleteFileA(claim->path.c_str()) != FALSE;
  delete claim;
  return removed;
}

bool CreateFileExclusive(const char* path) {
  FileClaim claim = ClaimFile(path);
  KeepClaimedFile(claim);
  return claim != nullptr;
}

// The log is opened as a handle first, so that a name that leads to a pipe,
// a console or another device is refused before anything is written to it
// (a write to a pipe nobody reads would wait for ever). A reparse point at
// the name is opened as itself, which is no disk file either.
bool AppendText(const char* path, const char* text) {
  HANDLE h = CreateFileA(
      path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return false;
  }
  // Binary: the text brings its own line ends, the same bytes as on POSIX.
  int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return false;
  }
  FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) {
    _close(fd);  // closes the handle too
    return false;
  }
  std::fputs(text, f);
  std::fclose(f);
  return true;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool LocalCalendar(int64_t t, CalendarTime* out) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm* tm = std::localtime(&tt);
  if (tm == nullptr) return false;
  *out = {tm->tm_year, tm->tm_mon, tm->tm_mday,
          tm->tm_hour, tm->tm_min, tm->tm_sec};
  return true;
}

}  // namespace zaridere::platform::os
