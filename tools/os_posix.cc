// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "tools/os.h"

namespace zaridere::tool {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// One line of /proc/locks or of a "lock:" line in /proc/PID/fdinfo/FD:
//   "1: OFDLCK ADVISORY  READ  -1 fe:00:5319436 1798105080 1798105080"
// True when it is an open-file-description lock of the file (device and
// inode) that covers the byte; *pid is its process as the kernel shows it
// (-1 where it does not say).
bool OfdLockCovers(const std::string& line, const struct stat& file,
                   long long byte, long long* pid) {
  std::istringstream in(line);
  std::string number, kind, mode, access, device, start, end;
  if (!(in >> number >> kind)) return false;
  if (kind == "->") return false;  // a waiter, not a holder
  if (kind != "OFDLCK" ||
      !(in >> mode >> access >> *pid >> device >> start >> end)) {
    return false;
  }
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number,
                  &inode) != 3 ||
      inode != static_cast<unsigned long long>(file.st_ino) ||
      major_number != major(file.st_dev) ||
      minor_number != minor(file.st_dev)) {
    return false;
  }
  long long first = std::atoll(start.c_str());
  return first <= byte && (end == "EOF" || std::atoll(end.c_str()) >= byte);
}

bool IsNumber(const char* name) {
  if (*name == 0) return false;
  for (const char* c = name; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The names of a folder's entries, or none when it cannot be read.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (!ListDirectory(folder, &names)) names.clear();
  return names;
}

// The processes whose open files hold the lock on the byte: the kernel
// names them in /proc/locks where it can; where it shows -1 there (as it
// does for these locks), every open file of every process we may look at
// is compared with the lock file, and the locks its fdinfo lists are read.
std::vector<long long> LockHolderProcesses(const struct stat& file,
                                           long long byte) {
  std::set<long long> found;
  std::string text;
  if (ReadWholeFile("/proc/locks", &text)) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      long long pid = -1;
      if (OfdLockCovers(line, file, byte, &pid) && pid > 0) found.insert(pid);
    }
  }
  if (!found.empty()) return {found.begin(), found.end()};
  for (const std::string& pid : Entries("/proc")) {
    if (!IsNumber(pid.c_str())) continue;
    std::string fds = "/proc/" + pid + "/fd";
    for (const std::string& fd : Entries(fds)) {
      struct stat st {};
      if (stat((fds + "/" + fd).c_str(), &st) != 0 ||
          st.st_ino != file.st_ino || st.st_dev != file.st_dev) {
        continue;
      }
      std::string info;
      if (!ReadWholeFile("/proc/" + pid + "/fdinfo/" + fd, &info)) continue;
      std::istringstream lines(info);
      for (std::string line; std::getline(lines, line);) {
        long long shown = -1;
        if (line.rfind("lock:", 0) == 0 &&
            OfdLockCovers(line.substr(5), file, byte, &shown)) {
          found.insert(std::atoll(pid.c_str()));
        }
      }
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace

std::vector<long long> SessionHolderProcesses(
    const std::string& session_directory, long long session_id) {
  if (session_directory.empty() || session_id <= 0) return {};
  std::string path = session_directory + "/" + kHoldersLockFile;
  struct stat file {};
  if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return {};
  return LockHolderProcesses(file, session_id);
}

bool PathMissing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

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
  bool ok = process::WriteAll(fd, bytes.data(), bytes.size());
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
  return process::WriteAll(child_.input(), line.data(), line.size());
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
