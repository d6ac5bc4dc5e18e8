/*
 * Runs a child through CreateProcessA with inherited file handles as its standard streams, and
 * waits for it with one scaled timeout. The handles are opened first, passed on, and closed in
 * this process whether or not the start succeeded. The captured text is read once the wait is
 * over, and then the files and their directory are deleted.
 */
#include <windows.h>

#include "support/child.h"
#include "support/run_program.h"

namespace zaridere::test {

namespace {

// The handle must be inheritable or the child could not use it as a stream. Writing creates or
// empties the file; reading needs it to exist.
HANDLE OpenInherited(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProgramResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& input, int timeout_ms) {
  ProgramResult result;
  // Files, not pipes: the program may write any amount while it runs, and
  // nothing here has to read it at the same time.
  std::string dir = FreshDirectory("run");
  std::string in = dir + "\\stdin";
  std::string out = dir + "\\stdout";
  std::string err = dir + "\\stderr";
  // Preset to invalid so that the closing loop can tell which files were really opened.
  HANDLE files[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                     INVALID_HANDLE_VALUE};
  bool opened = WriteFile(in, input);
  if (opened) {
    files[0] = OpenInherited(in, false);
    files[1] = OpenInherited(out, true);
    files[2] = OpenInherited(err, true);
    for (HANDLE h : files) opened = opened && h != INVALID_HANDLE_VALUE;
  }
  PROCESS_INFORMATION pi{};
  bool started = false;
  if (opened) {
    std::string cmd = QuoteArgument(path);
    for (const auto& a : args) cmd += " " + QuoteArgument(a);
    // CreateProcessA takes a mutable command line, hence a terminated copy instead of c_str().
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = files[0];
    si.hStdOutput = files[1];
    si.hStdError = files[2];
    // TRUE turns on handle inheritance, which the three stream handles depend on.
    started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                             0, nullptr, nullptr, &si, &pi);
  }
  // The child has its own copies by now, so closing these does not cut its streams.
  for (HANDLE h : files) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (started) {
    CloseHandle(pi.hThread);
    DWORD wait = WaitForSingleObject(
        pi.hProcess, static_cast<DWORD>(timeout_ms) * TimeoutMultiplier());
    if (wait == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      result.exit_code = static_cast<int>(code);
    } else {
      // The 137 is never copied to the result: a timed-out program keeps exit_code -1.
      TerminateProcess(pi.hProcess, 137);
      // Termination is asynchronous; waiting, for at most ten seconds, lets the child's file
      // handles close before the files are read and deleted.
      WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hProcess);
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  for (const std::string& f : {in, out, err}) DeleteFileA(f.c_str());
  RemoveDirectoryA(dir.c_str());
  return result;
}

std::string SiblingProgram(const std::string& name) {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A return equal to the buffer size means the path was cut short, so the bare name is used
  // instead.
  if (n == 0 || n >= sizeof self) return name;
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

}  // namespace zaridere::test
