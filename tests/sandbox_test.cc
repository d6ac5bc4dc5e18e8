// SPDX-License-Identifier: MIT
// The library in a sandbox whose seccomp filter denies the newer system
// calls it uses where they are there (openat2, the watch queue, fallocate):
// every call still works, through the fallbacks, beside processes that are
// not sandboxed. Filters answer EPERM (what most sandboxes answer for a
// call they do not know) or ENOSYS (an older kernel).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "support/bound.h"
#include "support/child.h"

namespace zaridere::test {
namespace {

// Installs a filter that answers `error` for each of `calls` and lets every
// other call through. False when the system refuses the filter.
bool DenyCalls(const std::vector<long>& calls, int error) {
  std::vector<sock_filter> f;
  f.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
#if defined(__x86_64__)
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
#elif defined(__aarch64__)
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0));
#else
  return false;
#endif
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  for (long nr : calls) {
    f.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    f.push_back(BPF_STMT(
        BPF_RET | BPF_K,
        SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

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
  if (!DenyCalls(NewerCalls(), error)) return 90;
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

}  // namespace
}  // namespace zaridere::test
#endif  // _WIN32
