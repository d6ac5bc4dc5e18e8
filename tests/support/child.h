// SPDX-License-Identifier: MIT
// Cross-process tests: the test program re-runs itself as a child in a
// named role. A role is a function registered with ZR_CHILD_ROLE; the child
// runs it instead of the tests and exits with its answer.
#ifndef ZARIDERE_TESTS_SUPPORT_CHILD_H_
#define ZARIDERE_TESTS_SUPPORT_CHILD_H_

#include <string>
#include <vector>

#include "util/process.h"

namespace zaridere::test {

using RoleFunction = int (*)(const std::vector<std::string>& args);

struct RoleRegistrar {
  RoleRegistrar(const char* name, RoleFunction fn);
};

#define ZR_CHILD_ROLE(name)                                        \
  static int ZrRole_##name(const std::vector<std::string>& args);  \
  static ::zaridere::test::RoleRegistrar zr_role_registrar_##name( \
      #name, &ZrRole_##name);                                      \
  static int ZrRole_##name(                                        \
      [[maybe_unused]] const std::vector<std::string>& args)

// A running child process.
class Child {
 public:
  // Moves and destruction are the process's: a child still running when
  // its Child goes is killed and reaped.

  // Starts this program in `role` with the arguments. valid() is false when
  // it could not be started.
  static Child Start(const std::string& role,
                     const std::vector<std::string>& args = {});

  bool valid() const { return process_.running(); }
  // Waits up to timeout_ms (scaled by TimeoutMultiplier) and answers the
  // exit code; on timeout the child is killed and -1 is answered.
  int Wait(int timeout_ms = 60000);
  // Kills the child at once (SIGKILL / TerminateProcess) and reaps it.
  void Kill() { process_.Kill(); }

 private:
  process::Process process_;
};

using process::QuoteArgument;

// ZARIDERE_TIMEOUT_MULTIPLIER, 1 when unset: sanitizer and Wine runs are
// slower, so time limits in tests are multiplied by it.
int TimeoutMultiplier();

using process::MonotonicMs;
using process::SleepMs;

// A fresh empty directory under the test's world, unique per call.
std::string FreshDirectory(const std::string& tag);

// Reads a whole file; "" when missing.
std::string ReadFile(const std::string& path);
// Writes a whole file (replacing it).
bool WriteFile(const std::string& path, const std::string& bytes);

// A name no other test run uses (pid and a counter), for hosts and
// named objects shared with the real session folder under Wine.
std::string UniqueName(const std::string& tag);

// Bytes as lower-case hexadecimal and back: names travel to children so,
// and no command-line conversion can touch their bytes.
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_CHILD_H_
