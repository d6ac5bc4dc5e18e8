// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "util/process.h"

// Starts, waits for and kills child processes with posix_spawn and waitpid. Start lets Plan record
// what becomes of each standard stream, spawns the child, then closes the child's pipe ends here
// and keeps ours. From then on handle_ holds the pid until Wait or Kill has reaped the child, and
// zero means there is none. The pipe ends live separately from the pid, so output can still be
// read after Wait.
extern char** environ;

namespace zaridere::process {

namespace {

// Resetting to -1 makes a second close harmless, which matters because descriptor numbers are
// reused.
void CloseFd(long long* fd) {
  if (*fd >= 0) close(static_cast<int>(*fd));
  *fd = -1;
}

// Adds what the child's descriptor `target` becomes; for a pipe, *ours gets
// our end and *theirs the end the child receives (closed here after the
// start).
bool Plan(posix_spawn_file_actions_t* actions, const Stream& stream, int target,
          long long* ours, int* theirs) {
  switch (stream.kind) {
    case Stream::kInherit:
      return true;
    case Stream::kFile: {
      int flags =
          target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      // Only records the open; it happens in the child, so a missing input file makes the spawn
      // fail, not Plan.
      return posix_spawn_file_actions_addopen(
                 actions, target, stream.path.c_str(), flags, 0600) == 0;
    }
    case Stream::kPipe: {
      int ends[2];
      // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of a
      // write end would keep the reader from seeing end of file.
      if (pipe2(ends, O_CLOEXEC) != 0) return false;
      bool reading = target == STDIN_FILENO;
      *theirs = reading ? ends[0] : ends[1];
      *ours = reading ? ends[1] : ends[0];
      // dup2 clears close-on-exec on the copy, so exactly this end reaches
      // the child.
      return posix_spawn_file_actions_adddup2(actions, *theirs, target) == 0;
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
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must not change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  long long ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  const Stream* streams[3] = {&in, &out, &err};
  bool planned = true;
  for (int i = 0; i < 3 && planned; ++i) {
    planned = Plan(&actions, *streams[i], i, &ours[i], &theirs[i]);
  }
  // The tool ignores SIGPIPE; a child gets the usual behaviour back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal set above has no effect without this flag, and an ignored signal stays ignored
  // across exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  bool started = planned && posix_spawn(&pid, path.c_str(), &actions, &attr,
                                        argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int i = 0; i < 3; ++i) {
    // Closed whether or not the start worked: while this process held the child's write end,
    // reading its output would never reach the end.
    if (theirs[i] >= 0) close(theirs[i]);
    if (!started) CloseFd(&ours[i]);
  }
  if (!started) return false;
  handle_ = pid;
  input_ = ours[0];
  output_ = ours[1];
  return true;
}

int Process::Wait(int timeout_ms) {
  if (handle_ == 0) return -1;
  long long deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    int status = 0;
    // WNOHANG answers 0 while the child runs, so the loop can watch the deadline. The check comes
    // first, so even a timeout of 0 notices a child that has already ended.
    pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_)) {
      handle_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL, signal 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) {
      // There is no such child to reap, so the pid is forgotten; a later Kill could otherwise hit
      // an unrelated process.
      handle_ = 0;
      return -1;
    }
    if (MonotonicMs() > deadline) {
      Kill();
      return -1;
    }
    SleepMs(2);
  }
}

void Process::Kill() {
  if (handle_ == 0) return;
  kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind, and waits again if a signal interrupts.
  while (waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 &&
         errno == EINTR) {
  }
  handle_ = 0;
}

void Process::CloseInput() { CloseFd(&input_); }

void Process::CloseOutput() { CloseFd(&output_); }

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  // readlink adds no terminating null, so the length has to be passed.
  return std::string(self, static_cast<size_t>(n));
}

bool WriteAll(long long end, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(static_cast<int>(end), bytes, length);
    if (n < 0) {
      // Nothing was written when a signal interrupts with an error, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep puts the time left back into ts, so an interrupted sleep resumes instead of starting
  // over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// posix_spawn takes the arguments as an array, so there is no command line to quote for.
std::string QuoteArgument(const std::string& arg) { return arg; }

}  // namespace zaridere::process
