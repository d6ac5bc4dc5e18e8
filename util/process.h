// SPDX-License-Identifier: MIT
// Child processes: start a program with its standard streams taken from
// this process, from files or from pipes; wait for it with a time limit;
// kill it; write to a pipe end or a file. The tool's demo and the tests'
// child processes both use this.
// What both targets share is in process.cc; the rest is in process_posix.cc
// and process_win32.cc.
#ifndef ZARIDERE_UTIL_PROCESS_H_
#define ZARIDERE_UTIL_PROCESS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zaridere::process {

// Where one standard stream of the child comes from or goes to.
struct Stream {
  enum Kind { kInherit, kFile, kPipe };
  Kind kind = kInherit;
  std::string path;  // kFile: read for input, created or emptied for output

  static Stream Inherit() { return {}; }
  static Stream File(std::string p) { return {kFile, std::move(p)}; }
  static Stream Pipe() { return {kPipe, ""}; }
};

// A started child. Destroying it closes our pipe ends, then kills and reaps
// a child that is still running.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts `path` with the arguments (argv[0] is `path`). Every stream is
  // inherited unless given; standard error is never a pipe (a pipe asked
  // for it is inherited instead, as nothing here would read it). False when it
  // could not start; nothing is left open then.
  bool Start(const std::string& path, const std::vector<std::string>& args,
             Stream in = Stream::Inherit(), Stream out = Stream::Inherit(),
             Stream err = Stream::Inherit());

  bool running() const { return handle_ != 0; }

  // Waits at most timeout_ms for the child to end and answers its exit
  // code (128 + the signal number for a POSIX child ended by a signal); on
  // timeout it is killed and -1 is answered.
  int Wait(int timeout_ms);
  // Kills the child at once (SIGKILL / TerminateProcess) and reaps it.
  void Kill();

  // Our ends of the pipes asked for, -1 when none (a file descriptor on
  // POSIX, a HANDLE on Windows). Writes to the input and reads from the
  // output are the caller's; Close* ends them.
  long long input() const { return input_; }
  long long output() const { return output_; }
  void CloseInput();
  void CloseOutput();

 private:
  long long handle_ = 0;  // pid on POSIX, process HANDLE on Windows
  long long input_ = -1;
  long long output_ = -1;
};

// The path of the running program, for starting it again; "" when unknown.
std::string SelfPath();

// Writes all `length` bytes to `end` (a descriptor on POSIX, a HANDLE on
// Windows: one of a Process's pipe ends, or an open file), going on after a
// short or interrupted write. False on the first failure.
bool WriteAll(long long end, const char* bytes, size_t length);

// Milliseconds of a monotonic clock.
long long MonotonicMs();

// Sleeps for the given milliseconds.
void SleepMs(int ms);

// Windows: quotes one argument the way the C runtime splits a command line.
std::string QuoteArgument(const std::string& arg);

}  // namespace zaridere::process

#endif  // ZARIDERE_UTIL_PROCESS_H_
