// SPDX-License-Identifier: MIT
// Thin wrappers over the Win32 system, shell and C runtime services.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

void ShowMessage(const char* text, const char* caption, uint32_t style) {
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

bool MakeDirectory(const char* path) {
  return CreateDirectoryA(path, nullptr) != FALSE;
}

bool CreateFileExclusive(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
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
