#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/world.h"

namespace zaridere::test {

std::string QuoteArgument(const std::string& arg) {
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
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Child::Child(Child&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

Child::~Child() { Kill(); }

Child Child::Start(const std::string& role,
                   const std::vector<std::string>& args) {
  char self[MAX_PATH];
  Child c;
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return c;
  std::string cmd = QuoteArgument(self) + " --zr-role " + QuoteArgument(role);
  for (const auto& a : args) cmd += " " + QuoteArgument(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  if (CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    c.handle_ = reinterpret_cast<long long>(pi.hProcess);
  }
  return c;
}

int Child::Wait(int timeout_ms) {
  if (handle_ == 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  DWORD r = WaitForSingleObject(
      h, static_cast<DWORD>(timeout_ms) * TimeoutMultiplier());
  if (r != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  handle_ = 0;
  return static_cast<int>(code);
}

void Child::Kill() {
  if (handle_ == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  TerminateProcess(h, 137);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  handle_ = 0;
}

long long MonotonicMs() { return static_cast<long long>(GetTickCount64()); }

void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

void EnterPrivateWorld() {}
void LeavePrivateWorld() {}
std::string WorldRoot() { return ""; }

namespace {
// Process ids repeat between runs under Wine, so names also carry the
// run's start time.
const std::string& RunStamp() {
  static const std::string stamp = [] {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    unsigned long long t =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
        ft.dwLowDateTime;
    return std::to_string(GetCurrentProcessId()) + "t" +
           std::to_string((t / 10000) % 100000000);
  }();
  return stamp;
}
}  // namespace

std::string FreshDirectory(const std::string& tag) {
  static std::atomic<int> counter{0};
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  for (;;) {
    std::string dir = std::string(tmp) + "zr-" + tag + "-" + RunStamp() + "-" +
                      std::to_string(counter++);
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  return tag + RunStamp() + "x" + std::to_string(counter++);
}

}  // namespace zaridere::test
