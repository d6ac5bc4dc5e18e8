// SPDX-License-Identifier: MIT
#include "support/run_program.h"

#include <filesystem>
#include <system_error>

#include "support/child.h"

namespace zaridere::test {

ProgramResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& input, int timeout_ms) {
  ProgramResult result;
  // Files, not pipes: the program may write any amount while it runs, and
  // nothing here has to read it at the same time.
  std::string dir = FreshDirectory("run");
#if defined(_WIN32)
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  std::string in = dir + sep + "stdin";
  std::string out = dir + sep + "stdout";
  std::string err = dir + sep + "stderr";
  if (WriteFile(in, input)) {
    process::Process p;
    if (p.Start(path, args, process::Stream::File(in),
                process::Stream::File(out), process::Stream::File(err))) {
      result.exit_code = p.Wait(timeout_ms * TimeoutMultiplier());
    }
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

std::string SiblingProgram(const std::string& name) {
  std::string self = process::SelfPath();
  if (self.empty()) return name;
  return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

}  // namespace zaridere::test
