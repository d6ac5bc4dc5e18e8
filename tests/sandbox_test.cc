// SPDX-License-Identifier: MIT
// The library in a sandbox whose seccomp filter denies system calls, or
// operations of a call, that it must do without: the newer calls it uses
// where they are there (openat2, the watch queue, fallocate), and the
// priority-inheriting futex operations, which no lock of ours may need.
// Every call still works beside processes that are not sandboxed. Filters
// answer EPERM (what most sandboxes answer for a call they do not know) or
// ENOSYS (an older kernel). And processes of the user in a PID namespace of
// their own share sessions with those outside it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"

// The leak checker stops the process's threads from a helper that a PID
// namespace of a user namespace does not let it trace: it is off in the
// processes of the namespaces, whose exits (and the library's unload
// there) are what the test is after.
namespace {
bool g_in_pid_namespace = false;
}  // namespace
#if defined(__SANITIZE_ADDRESS__)
#define ZR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_LEAK_CHECKED 1
#endif
#endif

namespace zaridere::test {
namespace {

// A seccomp filter, rule by rule. Calls of another architecture pass (their
// numbers mean other calls), and so does every call no rule denies.
class Filter {
 public:
  Filter() {
    f_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                          offsetof(struct seccomp_data, arch)));
    f_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }

  // Each of `calls` answers `error`.
  void DenyCalls(const std::vector<long>& calls, int error) {
    f_.push_back(LoadCallNumber());
    for (long nr : calls) {
      f_.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      f_.push_back(Answer(error));
    }
  }

  // futex answers `error` for each of the operations `ops`, whatever its
  // private and clock flags.
  void DenyFutexOps(const std::vector<unsigned>& ops, int error) {
    f_.push_back(LoadCallNumber());
    f_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0,
                          static_cast<unsigned char>(2 + 2 * ops.size())));
    // The low half of the second argument (both architectures are
    // little-endian).
    f_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                          offsetof(struct seccomp_data, args[1])));
    f_.push_back(BPF_STMT(
        BPF_ALU | BPF_AND | BPF_K,
        ~static_cast<unsigned>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME)));
    for (unsigned op : ops) {
      f_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, op, 0, 1));
      f_.push_back(Answer(error));
    }
  }

  // False when the system refuses the filter.
  bool Install() {
    if (kArch == 0) return false;
    f_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f_.size()), f_.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
  }

 private:
#if defined(__x86_64__)
  static constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  static constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  static constexpr unsigned kArch = 0;
#endif
  static sock_filter LoadCallNumber() {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                    offsetof(struct seccomp_data, nr));
  }
  static sock_filter Answer(int error) {
    return BPF_STMT(
        BPF_RET | BPF_K,
        SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
  }
  std::vector<sock_filter> f_;
};

const std::vector<long>& NewerCalls() {
  static const std::vector<long> calls = {
#ifdef SYS_openat2
      SYS_openat2,
#endif
      SYS_inotify_init1, SYS_inotify_add_watch, SYS_fallocate};
  return calls;
}

// Sandboxed: binds, puts its own item, reads the outsider's, reads its own
// several times (so that a watch would be asked for) and lets go.
ZR_CHILD_ROLE(sandboxed) {
  const std::string& host = args.at(0);
  const int error = std::stoi(args.at(1));
  Filter filter;
  filter.DenyCalls(NewerCalls(), error);
  if (!filter.Install()) return 90;
  Bound b(host);
  if (b.Put("inside", "from the sandbox") != SM_OK) return 10;
  if (b.Get("outside") != "from outside") return 11;
  for (int i = 0; i < 8; ++i) {
    if (b.Get("inside") != "from the sandbox") return 12;
  }
  if (b.Put("inside", "changed") != SM_OK) return 13;
  if (b.Get("inside") != "changed") return 14;
  return 0;
}

TEST(Sandbox, EveryCallWorksWhereTheNewerSystemCallsAreDenied) {
  for (int error : {EPERM, ENOSYS}) {
    std::string host = UniqueName("sandbox");
    Bound outsider(host);
    ASSERT_EQ(outsider.Put("outside", "from outside"), SM_OK);
    Child child = Child::Start("sandboxed", {host, std::to_string(error)});
    int rc = child.Wait();
    if (rc == 90) GTEST_SKIP() << "this system refuses a seccomp filter";
    EXPECT_EQ(rc, 0) << "error " << error;
    EXPECT_EQ(outsider.Get("inside"), "changed") << "error " << error;
  }
}

// The priority-inheriting futex operations.
const std::vector<unsigned>& PiFutexOps() {
  static const std::vector<unsigned> ops = {
      FUTEX_LOCK_PI,         FUTEX_UNLOCK_PI,      FUTEX_TRYLOCK_PI,
      FUTEX_WAIT_REQUEUE_PI, FUTEX_CMP_REQUEUE_PI,
#ifdef FUTEX_LOCK_PI2
      FUTEX_LOCK_PI2,
#endif
  };
  return ops;
}

constexpr int kSharedRounds = 50;

// What `who` puts in a round: large enough that a put takes a while.
std::string SharedValue(const std::string& who, int round) {
  std::string v = who + "/" + std::to_string(round) + ":";
  v.resize(size_t{64} << 10, static_cast<char>('a' + round % 26));
  return v;
}

// The round of a value that `who` put, or -1 for any other bytes.
int RoundOf(const std::string& value, const std::string& who) {
  for (int round = 0; round < kSharedRounds; ++round) {
    if (value == SharedValue(who, round)) return round;
  }
  return -1;
}

// Shares the session of host args[0] with another process: args[1] is who
// this is, args[2] the other, args[3] the signal folder. Once bound, tells
// <dir>/<who>-ready and waits for <dir>/go; then round after round binds a
// second record, puts its item through it and reads it back, reads the
// other's (nothing yet, or a round no earlier than the last one seen), and
// lets the record go, which takes the host's lock twice a round. At the
// end each reads the other's last item. 0 when every call answered as it
// should; each other code names the call that did not.
int ShareASession(const std::vector<std::string>& args) {
  const std::string& host = args.at(0);
  const std::string& who = args.at(1);
  const std::string& other = args.at(2);
  const std::string& dir = args.at(3);
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  if (h.status != SM_OK) return 10;
  Signal(dir, who + "-ready", "bound");
  if (!AwaitSignal(dir, "go")) return 11;
  int seen = -1;
  for (int round = 0; round < kSharedRounds; ++round) {
    const std::string v = SharedValue(who, round);
    Bound mine(host);
    if (mine.h.status != SM_OK) return 12;
    if (mine.Put(who, v) != SM_OK) return 13;
    if (mine.Get(who) != v) return 14;
    const std::string theirs = mine.Get(other);
    if (theirs != NoData()) {
      const int r = RoundOf(theirs, other);
      if (r < seen) return 15;
      seen = r;
    }
    ov_sm_tcp_delete(&mine.h);
    if (mine.h.status != SM_OK) return 16;
  }
  Signal(dir, who + "-done");
  if (!AwaitSignal(dir, other + "-done")) return 17;
  std::snprintf(h.item_name, sizeof h.item_name, "%s", other.c_str());
  DataBuffer out{};
  ov_sm_tcp_getdata(&h, &out);
  const bool last =
      h.status == SM_OK && std::string(reinterpret_cast<char*>(out.bytes),
                                       static_cast<size_t>(out.length)) ==
                               SharedValue(other, kSharedRounds - 1);
  ov_sm_MemFree(out.bytes);
  if (!last) return 18;
  // Neither lets go before the other has read: the last one out would
  // take the items with it.
  Signal(dir, who + "-read");
  if (!AwaitSignal(dir, other + "-read")) return 19;
  ov_sm_tcp_delete(&h);
  return h.status == SM_OK ? 0 : 20;
}

ZR_CHILD_ROLE(share_plainly) { return ShareASession(args); }

// As share_plainly, under a filter that answers args[4] for every
// priority-inheriting futex operation.
ZR_CHILD_ROLE(share_without_pi_futexes) {
  Filter filter;
  filter.DenyFutexOps(PiFutexOps(), std::stoi(args.at(4)));
  if (!filter.Install()) {
    Signal(args.at(3), args.at(1) + "-ready",
           "none: this system refuses a seccomp filter");
    return 90;
  }
  return ShareASession(args);
}

// How a child ended, as an exit code: 128 + the signal that ended it.
int ExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WriteProcFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// As share_plainly, in a PID namespace of its own: in a new user
// namespace too (its user and group mapped to themselves), or, as root,
// without one. The namespace's first process only waits for a second one,
// which shares the session: a first process ignores the signals it has no
// handler for, so an abort would not end it as it ends any other, and this
// one ends as the second did.
ZR_CHILD_ROLE(share_in_pid_namespace) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  bool entered = false;
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) {
    entered =
        WriteProcFile("/proc/self/setgroups", "deny") &&
        WriteProcFile("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
        WriteProcFile("/proc/self/gid_map",
                      std::to_string(gid) + " " + std::to_string(gid) + " 1");
  } else if (uid == 0) {
    entered = unshare(CLONE_NEWPID) == 0;
  }
  // The role's process is in the new user namespace too.
  g_in_pid_namespace = entered;
  if (!entered) {
    Signal(args.at(3), args.at(1) + "-ready",
           "none: neither root nor user namespaces here");
    return 91;
  }
  pid_t first = fork();
  if (first < 0) return 92;
  if (first == 0) {
    pid_t worker = fork();
    if (worker < 0) _exit(93);
    if (worker == 0) std::exit(ShareASession(args));
    _exit(ExitCode(worker));
  }
  return ExitCode(first);
}

// Takes the host's lock from outside the library again and again (its
// count byte, as a holder does), 30 ms at a time, until `stop`: the binds
// of both processes then queue for it together.
void HoldTheHostLockByTurns(const std::string& host,
                            const std::atomic<bool>& stop) {
  const std::string dir = SessionDir();
  const std::string path = dir.substr(0, dir.rfind('/')) + "/locks/" + host;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 1;
  while (!stop.load()) {
    fl.l_type = F_WRLCK;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      usleep(200);
      continue;
    }
    SleepMs(30);
    fl.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
    SleepMs(20);
  }
  close(fd);
}

// Starts a plain process ("outside") on one host, then `role` ("inside")
// beside it, lets both go at once while the host's lock is taken by turns
// from outside, and checks that both ended well. The plain process binds
// first, so that the files are made as plain processes make them. Skips
// when the role says that it cannot be made here.
void ShareBeside(const std::string& role, std::vector<std::string> extra) {
  const std::string host = UniqueName("share");
  const std::string dir = FreshDirectory("share");
  Child outside =
      Child::Start("share_plainly", {host, "outside", "inside", dir});
  ASSERT_TRUE(AwaitSignal(dir, "outside-ready"))
      << "ended with " << outside.Wait();
  std::vector<std::string> args = {host, "inside", "outside", dir};
  args.insert(args.end(), extra.begin(), extra.end());
  Child inside = Child::Start(role, args);
  ASSERT_TRUE(AwaitSignal(dir, "inside-ready"))
      << "ended with " << inside.Wait();
  const std::string ready = ReadFile(dir + "/inside-ready");
  if (ready != "bound") {
    inside.Wait();
    GTEST_SKIP() << ready;
  }
  std::atomic<bool> stop{false};
  std::thread holder(HoldTheHostLockByTurns, host, std::cref(stop));
  Signal(dir, "go");
  const int code = inside.Wait();
  EXPECT_EQ(code, 0);
  // Without the other, the plain one would only wait for it: it is then
  // asked how it ended, and killed if it did not (-1).
  EXPECT_EQ(outside.Wait(code == 0 ? 60000 : 100), 0);
  stop.store(true);
  holder.join();
}

TEST(Sandbox, APiFutexDenyingSandboxSharesASessionWithAPlainProcess) {
  for (int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE("error " + std::to_string(error));
    ShareBeside("share_without_pi_futexes", {std::to_string(error)});
  }
}

TEST(PidNamespace, AProcessInANamespaceOfItsOwnSharesASessionWithOneOutside) {
  ShareBeside("share_in_pid_namespace", {});
}

}  // namespace
}  // namespace zaridere::test
#endif  // _WIN32

#if defined(ZR_LEAK_CHECKED)
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return g_in_pid_namespace ? 1 : 0;
}
#endif
