#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/os.h"

extern char** environ;

namespace zaridere::tool {

namespace {

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void CloseFd(long long* fd) {
  if (*fd >= 0) close(static_cast<int>(*fd));
  *fd = -1;
}

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

void UseBinaryStdio() {}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read in progress must fail with EINTR, so that the
  // loop around it sees the flag.
  action.sa_flags = 0;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  return std::string(self, static_cast<size_t>(n));
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (ok) *bytes = std::move(data);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

bool ListDirectory(const std::string& folder, std::vector<std::string>* names) {
  // opendir gives no way to ask for close-on-exec, so the folder is opened
  // by hand and handed over.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  names->clear();
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

PeerProcess::~PeerProcess() {
  CloseFd(&input_);
  CloseFd(&output_);
  Kill();
}

bool PeerProcess::Start(const std::vector<std::string>& args) {
  std::string self = SelfPath();
  if (self.empty() || process_ != 0) return false;
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies, so exactly these two pipe ends
  // reach the child.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // This process ignores SIGPIPE; the child gets the usual behaviour back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r =
      posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(to_child[0]);
  close(from_child[1]);
  if (r != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return false;
  }
  process_ = pid;
  input_ = to_child[1];
  output_ = from_child[0];
  return true;
}

bool PeerProcess::WriteLine(const std::string& text) {
  if (input_ < 0) return false;
  std::string line = text + "\n";
  return WriteAll(static_cast<int>(input_), line.data(), line.size());
}

bool PeerProcess::ReadLine(std::string* line, int timeout_ms) {
  long long deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_ < 0) return false;
    long long left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(output_), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
    if (Interrupted() || (ready < 0 && errno != EINTR)) return false;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(static_cast<int>(output_), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseFd(&output_);
      // A last line without its line feed still counts.
      if (pending_.empty()) return false;
      *line = pending_;
      pending_.clear();
      return true;
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

void PeerProcess::CloseInput() { CloseFd(&input_); }

int PeerProcess::Wait(int timeout_ms) {
  if (process_ == 0) return -1;
  long long deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    if (r == static_cast<pid_t>(process_)) {
      process_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) {
      process_ = 0;
      return -1;
    }
    if (MonotonicMs() > deadline) {
      Kill();
      return -1;
    }
    SleepMs(2);
  }
}

void PeerProcess::Kill() {
  if (process_ == 0) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  int status = 0;
  while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0 &&
         errno == EINTR) {
  }
  process_ = 0;
}

}  // namespace zaridere::tool
