#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "tools/os.h"

namespace zaridere::tool {

namespace {

// Quotes one argument the way the C runtime splits a command line.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    return arg;
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

HANDLE AsHandle(long long h) { return reinterpret_cast<HANDLE>(h); }

void CloseHandleField(long long* h) {
  if (*h != -1) CloseHandle(AsHandle(*h));
  *h = -1;
}

}  // namespace

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

void CatchInterrupts() {}

bool Interrupted() { return false; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

std::string SelfPath() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return "";
  return std::string(self, n);
}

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
    if (n == 0) break;
    data.append(chunk, n);
  }
  CloseHandle(h);
  if (ok) *bytes = std::move(data);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    DWORD want =
        static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    ok = WriteFile(h, bytes.data() + done, want, &n, nullptr) && n > 0;
    done += n;
  }
  if (!CloseHandle(h)) ok = false;
  return ok;
}

bool ListDirectory(const std::string& folder, std::vector<std::string>* names) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  names->clear();
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return true;
}

PeerProcess::~PeerProcess() {
  CloseHandleField(&input_);
  CloseHandleField(&output_);
  Kill();
}

bool PeerProcess::Start(const std::vector<std::string>& args) {
  std::string self = SelfPath();
  if (self.empty() || process_ != 0) return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE our_in = nullptr;
  HANDLE our_out = nullptr;
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  bool ok = CreatePipe(&child_in, &our_in, &inherit, 0);
  if (ok && !CreatePipe(&our_out, &child_out, &inherit, 0)) {
    our_out = child_out = nullptr;
    ok = false;
  }
  // Only the child's ends may be inherited: a later child must not hold
  // this one's pipes open.
  if (ok) {
    ok = SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0) &&
         SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, 0);
  }
  // Our standard error may not be inheritable itself; an inheritable copy
  // is handed on instead.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (ok && err != nullptr && err != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &child_err,
                    0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  PROCESS_INFORMATION pi{};
  if (ok) {
    std::string cmd = Quote(self);
    for (const auto& a : args) cmd += " " + Quote(a);
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_err;
    ok = CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi);
  }
  for (HANDLE h : {child_in, child_out, child_err}) {
    if (h != nullptr) CloseHandle(h);
  }
  if (!ok) {
    if (our_in != nullptr) CloseHandle(our_in);
    if (our_out != nullptr) CloseHandle(our_out);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = reinterpret_cast<long long>(pi.hProcess);
  input_ = reinterpret_cast<long long>(our_in);
  output_ = reinterpret_cast<long long>(our_out);
  return true;
}

bool PeerProcess::WriteLine(const std::string& text) {
  if (input_ == -1) return false;
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    DWORD n = 0;
    if (!WriteFile(AsHandle(input_), line.data() + done,
                   static_cast<DWORD>(line.size() - done), &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

bool PeerProcess::ReadLine(std::string* line, int timeout_ms) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_ == -1) return false;
    // Anonymous pipes have no timed read: a read is made only once bytes
    // (or the end) are there.
    DWORD available = 0;
    bool open = PeekNamedPipe(AsHandle(output_), nullptr, 0, nullptr,
                              &available, nullptr);
    if (open && available == 0) {
      if (GetTickCount64() > deadline) return false;
      Sleep(2);
      continue;
    }
    char chunk[4096];
    DWORD n = 0;
    if (!open ||
        !ReadFile(AsHandle(output_), chunk, sizeof chunk, &n, nullptr) ||
        n == 0) {
      CloseHandleField(&output_);
      if (pending_.empty()) return false;
      *line = pending_;
      pending_.clear();
      return true;
    }
    pending_.append(chunk, n);
  }
}

void PeerProcess::CloseInput() { CloseHandleField(&input_); }

int PeerProcess::Wait(int timeout_ms) {
  if (process_ == 0) return -1;
  HANDLE h = AsHandle(process_);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  process_ = 0;
  return static_cast<int>(code);
}

void PeerProcess::Kill() {
  if (process_ == 0) return;
  HANDLE h = AsHandle(process_);
  TerminateProcess(h, 137);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  process_ = 0;
}

}  // namespace zaridere::tool
