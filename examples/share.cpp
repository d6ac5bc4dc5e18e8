// SPDX-License-Identifier: MIT
// Two processes share items through one session, with the C++ layer. The
// program stores a greeting, runs itself again as the reader, which fetches
// the greeting and stores a reply, and then fetches the reply.
//
//   share_cpp            run both sides
//   share_cpp --reader   the reader alone (what the first one starts)
#include <cstdio>
#include <cstring>
#include <string>

#include "zaridere/session.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Prints the item; true when it came.
bool Show(zaridere::Session& session, const char* who, const char* item) {
  zaridere::Fetched got = session.get(item);
  if (!got) {
    std::printf("%s got no %s (%s)\n", who, item,
                std::string(zaridere::to_string(got.status)).c_str());
    return false;
  }
  std::printf("%s got %s: %s\n", who, item,
              std::string(got.bytes.text()).c_str());
  return true;
}

// Runs this program again with --reader and answers its exit code.
int RunReader() {
#if defined(_WIN32)
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return 1;
  std::string line = "\"" + std::string(self) + "\" --reader";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  char flag[] = "--reader";
  char* argv[] = {self, flag, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool reader = argc > 1 && std::strcmp(argv[1], "--reader") == 0;
  // Binds here; the destructor lets go, and the last one out removes the
  // session and its items.
  zaridere::Session session("localhost", "example-cpp");
  bool ok;
  if (reader) {
    ok = Show(session, "reader", "greeting") &&
         session.put("reply", "hello back") == zaridere::Status::ok;
  } else {
    ok = session.put("greeting", "hello from the writer") ==
             zaridere::Status::ok &&
         RunReader() == 0 && Show(session, "writer", "reply");
  }
  return ok ? 0 : 1;
}
