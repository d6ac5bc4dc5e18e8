#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd_io.h"
#include "tools/os.h"

namespace zaridere::tool {

namespace {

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
  bool ok = platform::WriteAll(fd, bytes.data(), bytes.size());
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

bool PeerProcess::WriteLine(const std::string& text) {
  if (child_.input() < 0) return false;
  std::string line = text + "\n";
  return platform::WriteAll(static_cast<int>(child_.input()), line.data(),
                            line.size());
}

bool PeerProcess::ReadLine(std::string* line, int timeout_ms) {
  long long deadline = process::MonotonicMs() + timeout_ms;
  for (;;) {
    if (TakeLine(line)) return true;
    if (child_.output() < 0) return false;
    long long left = deadline - process::MonotonicMs();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(child_.output()), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
    if (Interrupted() || (ready < 0 && errno != EINTR)) return false;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(static_cast<int>(child_.output()), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TakeLastLine(line);
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zaridere::tool
