// SPDX-License-Identifier: MIT
#include <windows.h>

#include <algorithm>

#include "util/process.h"

namespace zaridere::process {

namespace {

// Runs child processes through Win32 handles kept as long long. Start has Plan prepare an
// inheritable handle per stream, joins the quoted arguments into one command line, creates the
// process and then closes the handles meant for the child. The process handle stays in handle_
// until Wait or Kill closes it and sets zero. Pipe ends use -1 for none in the members, but
// nullptr while Start is working.
HANDLE AsHandle(long long h) { return reinterpret_cast<HANDLE>(h); }

void CloseField(long long* h) {
  if (*h != -1) CloseHandle(AsHandle(*h));
  *h = -1;
}

// The handle the child gets for one stream (inheritable), and for a pipe
// our end (not inheritable, so a later child does not hold it open).
bool Plan(const Stream& stream, DWORD std_handle, HANDLE* theirs,
          HANDLE* ours) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  bool reading = std_handle == STD_INPUT_HANDLE;
  switch (stream.kind) {
    case Stream::kInherit: {
      // Our own handle may not be inheritable itself; an inheritable copy
      // is handed on instead.
      HANDLE h = GetStdHandle(std_handle);
      // A process may have no such standard stream, for instance without a console. That is no
      // failure; the child then gets a null handle.
      if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
      if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), theirs,
                           0, TRUE, DUPLICATE_SAME_ACCESS)) {
        *theirs = nullptr;
      }
      return true;
    }
    case Stream::kFile: {
      // Opened in this process, so a missing input file fails here, before any child exists.
      HANDLE h = CreateFileA(stream.path.c_str(),
                             reading ? GENERIC_READ : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             reading ? OPEN_EXISTING : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      // CreateFileA reports failure with INVALID_HANDLE_VALUE, not with null.
      if (h == INVALID_HANDLE_VALUE) return false;
      *theirs = h;
      return true;
    }
    case Stream::kPipe: {
      HANDLE read_end = nullptr;
      HANDLE write_end = nullptr;
      if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
      *theirs = reading ? read_end : write_end;
      *ours = reading ? write_end : read_end;
      // CreatePipe made both ends inheritable. If the child also got our end of its input pipe, it
      // would hold a writer itself and never see the input end.
      return SetHandleInformation(*ours, HANDLE_FLAG_INHERIT, 0) != 0;
    }
  }
  return false;
}

}  // namespace

bool Process::Start(const std::string& path,
                    const std::vector<std::string>& args, Stream in, Stream out,
                    Stream err) {
  if (handle_ != 0 || path.empty()) return false;
  if (err.kind == Stream::kPipe) err = Stream::Inherit();
  HANDLE theirs[3] = {nullptr, nullptr, nullptr};
  HANDLE ours[3] = {nullptr, nullptr, nullptr};
  const Stream* streams[3] = {&in, &out, &err};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                          STD_ERROR_HANDLE};
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    ok = Plan(*streams[i], which[i], &theirs[i], &ours[i]);
  }
  PROCESS_INFORMATION pi{};
  if (ok) {
    std::string cmd = QuoteArgument(path);
    for (const auto& a : args) {
      cmd += ' ';
      cmd += QuoteArgument(a);
    }
    // CreateProcessA wants a writable, null-terminated buffer for the command line, hence the
    // copy.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = theirs[0];
    si.hStdOutput = theirs[1];
    si.hStdError = theirs[2];
    // The TRUE lets the child inherit handles; without it the three in si would mean nothing
    // there.
    ok = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi) != 0;
  }
  for (int i = 0; i < 3; ++i) {
    // The child has its own copies by now. Keeping the output's write end open here would stop our
    // reads from ever seeing the end.
    if (theirs[i] != nullptr) CloseHandle(theirs[i]);
    if (!ok && ours[i] != nullptr) CloseHandle(ours[i]);
  }
  if (!ok) return false;
  // Closing the handle does not end the thread, and only the process handle is needed later.
  CloseHandle(pi.hThread);
  handle_ = reinterpret_cast<long long>(pi.hProcess);
  // Stays -1 when no pipe was asked for, because a null stored here would pass for an open handle
  // in CloseField.
  if (ours[0] != nullptr) input_ = reinterpret_cast<long long>(ours[0]);
  if (ours[1] != nullptr) output_ = reinterpret_cast<long long>(ours[1]);
  return true;
}

int Process::Wait(int timeout_ms) {
  if (handle_ == 0) return -1;
  HANDLE h = AsHandle(handle_);
  // Expects a timeout of zero or more, as -1 would turn into INFINITE. A failed wait is treated
  // like a timeout.
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  // The exit code is read through the handle, so this must come before CloseHandle.
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  handle_ = 0;
  return static_cast<int>(code);
}

void Process::Kill() {
  if (handle_ == 0) return;
  HANDLE h = AsHandle(handle_);
  TerminateProcess(h, 137);
  // TerminateProcess returns before the process is gone, so this gives it up to ten seconds to
  // end.
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  handle_ = 0;
}

void Process::CloseInput() { CloseField(&input_); }

void Process::CloseOutput() { CloseField(&output_); }

std::string SelfPath() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A result as large as the buffer means the path was cut off, and a partial path is no use for
  // starting the program.
  if (n == 0 || n >= sizeof self) return "";
  return std::string(self, n);
}

// At most 1 MiB a call, as a DWORD count and a pipe's buffer both want
// bounded pieces.
bool WriteAll(long long end, const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 20));
    // A write that succeeds with zero bytes counts as failure, or the loop might never end.
    if (!WriteFile(AsHandle(end), bytes + done, want, &n, nullptr) || n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// The 64-bit counter does not wrap after about 49.7 days as the 32-bit one does.
long long MonotonicMs() { return static_cast<long long>(GetTickCount64()); }

void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

std::string QuoteArgument(const std::string& arg) {
  // An empty argument must be quoted, or it would vanish from the command line. Backslashes alone
  // need no quotes, so C:\dir passes unchanged.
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
    // Backslashes are special only before a quote. There a run of two becomes five, four for the
    // pair and one to escape the quote; before other characters the run is copied as it is.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace zaridere::process
