#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/world.h"

extern char** environ;

namespace zaridere::test {

Child::Child(Child&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

Child::~Child() { Kill(); }

Child Child::Start(const std::string& role,
                   const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/proc/self/exe", "--zr-role", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The path must be resolved here: /proc/self in the child names the child.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  Child c;
  if (n <= 0) return c;
  self[n] = '\0';
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) == 0) {
    c.handle_ = pid;
  }
  return c;
}

int Child::Wait(int timeout_ms) {
  if (handle_ == 0) return -1;
  long long deadline = MonotonicMs() + 1LL * timeout_ms * TimeoutMultiplier();
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_)) {
      handle_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) {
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

void Child::Kill() {
  if (handle_ == 0) return;
  kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  while (waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 &&
         errno == EINTR) {
  }
  handle_ = 0;
}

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

namespace {
std::string g_world;
}

void EnterPrivateWorld() {
  char tmpl[] = "/tmp/zaridere-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_world = tmpl;
  for (const char* sub : {"/run", "/config", "/state"}) {
    mkdir((g_world + sub).c_str(), 0700);
  }
  setenv("XDG_RUNTIME_DIR", (g_world + "/run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_world + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (g_world + "/state").c_str(), 1);
}

void LeavePrivateWorld() {
  if (g_world.empty() || std::getenv("ZARIDERE_KEEP_WORLD") != nullptr) return;
  std::string cmd = "rm -rf '" + g_world + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", g_world.c_str());
  }
}

std::string WorldRoot() { return g_world; }

std::string FreshDirectory(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::string base = g_world.empty() ? "/tmp" : g_world;
  for (;;) {
    std::string dir = base + "/" + tag + "-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++);
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  return tag + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

}  // namespace zaridere::test
