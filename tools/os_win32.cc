// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "common/platform.h"
#include "tools/os.h"
#include "tools/session_view.h"

namespace zaridere::tool {

namespace {

// Provides the same services on Windows, through Win32 calls and the C runtime. What the system
// has no counterpart for gets a fixed answer: no interrupts, no holder ids, no refused folders and
// no limits. Handles of the child's pipes come as long long and are turned back here for the calls
// that need a HANDLE. ReadLine fills the shared line buffer by peeking at the pipe before it
// reads, and DoctorFolders cuts its paths at backslashes.
HANDLE AsHandle(long long h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// In text mode the runtime would write "\n" as "\r\n" and drop carriage returns on input.
void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

void CatchInterrupts() {}

bool Interrupted() { return false; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

// The three share flags let the file be read while others have it open for writing or deleting. As
// on POSIX, *bytes is replaced only on success.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
  // Handles are made uninheritable, so a child started meanwhile gets none.
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string data;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      ok = false;
      break;
    }
    // For a file, a successful read of 0 bytes is the end.
    if (n == 0) break;
    data.append(chunk, n);
  }
  CloseHandle(h);
  if (ok) *bytes = std::move(data);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  // Share mode 0 keeps others from opening the file until it is closed, and makes this open fail
  // while another handle to it has read, write or delete access.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = process::WriteAll(reinterpret_cast<long long>(h), bytes.data(),
                              bytes.size());
  if (!CloseHandle(h)) ok = false;
  return ok;
}

bool ListDirectory(const std::string& folder, std::vector<std::string>* names) {
  WIN32_FIND_DATAA data;
  // The "\\*" asks for the entries; the bare path would find the folder itself.
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  names->clear();
  // FindFirstFileA has already delivered one entry, so the body runs before the first
  // FindNextFileA; otherwise that entry would be lost.
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return true;
}

std::vector<long long> SessionHolderProcesses(const std::string&, long long) {
  // A kernel object tells that it is open, not who holds it open.
  return {};
}

bool PathMissing(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  DWORD e = GetLastError();
  // Other errors, such as a denied access, answer false: something may be there.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// The library makes the session folder level by level and follows
// whatever links lie on the way.
std::string RefusedFolder(const std::string&) { return ""; }

std::vector<DoctorFolder> DoctorFolders(std::vector<Finding>* findings) {
  std::vector<DoctorFolder> folders;
  const std::string session = SessionDirectory();
  if (session.empty()) {
    findings->push_back({Finding::Kind::kProblem,
                         "the session folder cannot be named (the "
                         "application-data folder is unknown)"});
  } else {
    // The folders are derived upwards from the session folder: "C:\a\b\Temp" gives the base
    // "C:\a\b" and above it "C:\a". They are listed from the top down, each with kept_private
    // false, in keeping with RefusedFolder.
    const std::string base = session.substr(0, session.rfind('\\'));
    const std::string above = base.substr(0, base.rfind('\\'));
    folders.push_back({"folder above the base", above, false});
    folders.push_back({"base folder", base, false});
    folders.push_back({"session folder", session, false});
  }
  const std::string log = platform::DefaultLogFile();
  const size_t cut = log.rfind('\\');
  if (cut != std::string::npos) {
    // For "C:\x.log" the last backslash is at 2, and three characters are kept: "C:\" is the root,
    // while "C:" would mean the drive's current folder.
    folders.push_back({"log folder", log.substr(0, cut == 2 ? 3 : cut), false});
  }
  return folders;
}

FolderFacts LookAtFolder(const std::string& path) {
  FolderFacts facts;
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
  // The attributes are those of a link itself, not of its target. Owner, mode, writable and
  // link_target are not looked up and keep their defaults.
  if (attributes == INVALID_FILE_ATTRIBUTES) return facts;
  facts.exists = true;
  facts.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  ULARGE_INTEGER available{};
  if (facts.is_folder &&
      GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) {
    facts.space_known = true;
    facts.free_bytes = available.QuadPart;
  }
  return facts;
}

void CheckLimits(std::vector<Finding>*) {}

bool PeerProcess::WriteLine(const std::string& text) {
  if (child_.input() == -1) return false;
  std::string line = text + "\n";
  return process::WriteAll(child_.input(), line.data(), line.size());
}

bool PeerProcess::ReadLine(std::string* line, int timeout_ms) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (;;) {
    if (TakeLine(line)) return true;
    if (child_.output() == -1) return false;
    // Anonymous pipes have no timed read: a read is made only once bytes
    // (or the end) are there.
    DWORD available = 0;
    // The peek takes nothing out of the pipe. It fails once the child's end is closed and the pipe
    // is drained, which is how the end shows.
    bool open = PeekNamedPipe(AsHandle(child_.output()), nullptr, 0, nullptr,
                              &available, nullptr);
    if (open && available == 0) {
      // Time is checked only while the pipe is empty, so bytes already there are still read after
      // the deadline, and a timeout of 0 still gets one look.
      if (GetTickCount64() > deadline) return false;
      Sleep(2);
      continue;
    }
    char chunk[4096];
    DWORD n = 0;
    // The order matters: after a failed peek no read is tried. Otherwise bytes are waiting, and
    // ReadFile returns with those instead of waiting for a full chunk.
    if (!open ||
        !ReadFile(AsHandle(child_.output()), chunk, sizeof chunk, &n,
                  nullptr) ||
        n == 0) {
      return TakeLastLine(line);
    }
    pending_.append(chunk, n);
  }
}

}  // namespace zaridere::tool
