/*
 * Runs a child through posix_spawn with its three standard streams bound to files in a fresh
 * directory, then polls for its end until a scaled deadline. The output files are read only after
 * the polling loop, and then the files and the directory are removed. A child that fails to start
 * or outlives the deadline leaves the exit code at its default.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child.h"
#include "support/run_program.h"

extern char** environ;

namespace zaridere::test {

ProgramResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& input, int timeout_ms) {
  ProgramResult result;
  // Files, not pipes: the program may write any amount while it runs, and
  // nothing here has to read it at the same time.
  std::string dir = FreshDirectory("run");
  std::string in = dir + "/stdin";
  std::string out = dir + "/stdout";
  std::string err = dir + "/stderr";
  if (!WriteFile(in, input)) {
    rmdir(dir.c_str());
    return result;
  }
  // The path doubles as argv[0]. argv holds pointers into these strings, so the vector must not
  // change before the spawn.
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int r =
      posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid is not meaningful; zero skips the wait loop but still lets the
  // cleanup below run.
  if (r != 0) pid = 0;
  // 1LL widens the product to long long before it can overflow an int.
  long long deadline = MonotonicMs() + 1LL * timeout_ms * TimeoutMultiplier();
  while (pid != 0) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      // Death by a signal is reported the way a shell does: signal 11 gives 139.
      result.exit_code =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (MonotonicMs() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL can't be caught, so a blocking wait is enough to reap the child; exit_code stays
      // -1.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    SleepMs(2);
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  for (const std::string& f : {in, out, err}) unlink(f.c_str());
  rmdir(dir.c_str());
  return result;
}

std::string SiblingProgram(const std::string& name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  // readlink adds no terminator, so the length has to be passed on.
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace zaridere::test
