// SPDX-License-Identifier: MIT
// Runs another program to its end, the way a script would: standard input
// from a text, standard output and standard error captured.
#ifndef ZARIDERE_TESTS_SUPPORT_RUN_PROGRAM_H_
#define ZARIDERE_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <string>
#include <vector>

namespace zaridere::test {

struct ProgramResult {
  int exit_code = -1;  // -1: not started, or killed after the time limit
  std::string out;
  std::string err;
};

// Runs `path` with the arguments and `input` as its standard input, and
// waits at most timeout_ms (scaled by TimeoutMultiplier) for it to end.
ProgramResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& input = "", int timeout_ms = 60000);

// The path of the program `name` in the folder this test program runs
// from (the build puts all programs into one folder).
std::string SiblingProgram(const std::string& name);

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_RUN_PROGRAM_H_
