// SPDX-License-Identifier: MIT
// A new session's claim that runs out of descriptors or memory half way:
// it never answers a false success and leaves no empty session file, and
// whatever empty claim files a crash left go with the next first opener.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "reliability/failing_allocator.h"
#include "support/child.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace zaridere::reliability {
namespace {

using test::Child;

// What a starved binding's calls came to; also the child's exit code.
enum Outcome {
  kStored = 0,   // the put answered SM_OK and the item reads back
  kRefused = 1,  // a call answered a failure
  kFalseOk = 3,  // the put answered SM_OK, the item is not there
  kNoSetup = 4,  // the child could not set its limit
};

#if !defined(_WIN32)
std::string ItemValue(const std::string& host) { return "value of " + host; }

// Creates, puts `value` as an item of `host` in service "svc" and (with
// room again) gets it back.
Outcome BindPutAndCheck(const std::string& host, const std::string& value,
                        void (*room_again)()) {
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  const bool created = h.status == SM_OK;
  std::strcpy(h.item_name, "x");
  DataBuffer in{
      static_cast<int32_t>(value.size()),
      reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()))};
  if (created) ov_sm_tcp_putdata(&h, &in);
  const bool put = created && h.status == SM_OK;
  room_again();
  Outcome outcome = kRefused;
  if (put) {
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    const bool back = h.status == SM_OK && out.length == in.length &&
                      std::memcmp(out.bytes, value.data(), value.size()) == 0;
    ov_sm_MemFree(h.status == SM_OK ? out.bytes : nullptr);
    outcome = back ? kStored : kFalseOk;
  }
  ov_sm_tcp_delete(&h);
  return outcome;
}

rlimit g_saved_limit{};

void RestoreDescriptors() { setrlimit(RLIMIT_NOFILE, &g_saved_limit); }

// The descriptor limit that leaves exactly `spare` descriptors free: new
// descriptors take the lowest free numbers, and only those below the limit.
int LimitLeaving(int spare) {
  std::set<int> open;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
  }
  open.erase(dirfd(d));
  closedir(d);
  int fd = 0;
  for (int left = spare;; ++fd) {
    if (open.count(fd) != 0) continue;
    if (left-- == 0) return fd;
  }
}

// Binds host args[0] with args[1] descriptors free, puts, and checks the
// item with the old limit back.
ZR_CHILD_ROLE(bind_short_of_descriptors) {
  const int spare = std::stoi(args.at(1));
  if (getrlimit(RLIMIT_NOFILE, &g_saved_limit) != 0) return kNoSetup;
  rlimit tight = g_saved_limit;
  const int limit = LimitLeaving(spare);
  tight.rlim_cur = static_cast<rlim_t>(limit);
  if (limit < 0 || setrlimit(RLIMIT_NOFILE, &tight) != 0) return kNoSetup;
  return BindPutAndCheck(args.at(0), ItemValue(args.at(0)), RestoreDescriptors);
}

void Disarm() { g_fail_at = 0; }
#endif

// The descriptors left free for the binding: from none to enough for all
// of it, so that the last descriptor runs out at each step in turn, the
// host lock, the holders' record, the claim, the index, the tag, the server
// entry and the count among them.
constexpr int kMostSpare = 14;

TEST(Claims, BindingsOutOfDescriptorsAnswerTheTruthAndLeaveNoEmptyFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "no descriptor limit to lower";
#else
  int tally[5] = {};
  // One at a time first: no other first opener runs between a child and the
  // look at the folder, so an empty file there is one the child left.
  for (int spare = 0; spare <= kMostSpare; ++spare) {
    const std::string host = test::UniqueName("nofile");
    const int rc =
        Child::Start("bind_short_of_descriptors", {host, std::to_string(spare)})
            .Wait();
    ASSERT_TRUE(rc == kStored || rc == kRefused || rc == kFalseOk)
        << "spare " << spare << ": exit " << rc;
    ++tally[rc];
    EXPECT_NE(rc, kFalseOk) << "spare " << spare;
    EXPECT_EQ(test::EmptySessionFiles(), std::set<std::string>{})
        << "spare " << spare;
  }
  // The budgets span the claim: the tightest fail, the widest succeed.
  EXPECT_GE(tally[kRefused], 1);
  EXPECT_GE(tally[kStored], 1);
  // Then 200 at once, every one a first opener of its own host while the
  // others claim.
  std::vector<Child> children;
  for (int i = 0; i < 200; ++i) {
    children.push_back(Child::Start(
        "bind_short_of_descriptors",
        {test::UniqueName("nofile"), std::to_string(i % (kMostSpare + 1))}));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const int rc = children[i].Wait(120000);
    EXPECT_TRUE(rc == kStored || rc == kRefused) << i << ": exit " << rc;
    if (rc >= 0 && rc < 5) ++tally[rc];
  }
  std::printf("bindings short of descriptors: %d stored, %d refused\n",
              tally[kStored], tally[kRefused]);
  // A binding with room to spare works, and as the host's first opener it
  // leaves no empty claim behind.
  const std::string after = test::UniqueName("after");
  EXPECT_EQ(BindPutAndCheck(after, ItemValue(after), [] {}), kStored);
  EXPECT_EQ(test::EmptySessionFiles(), std::set<std::string>{});
#endif
}

TEST(Claims, BindingsOutOfMemoryAnswerTheTruthAndLeaveNoEmptyFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "the DLL has its own allocator";
#else
  // The nth allocation of a binding that makes a new session fails, so
  // that every step of the claim meets it in turn.
  int refused = 0;
  int stored = 0;
  for (long n = 1; n < 2000; ++n) {
    SCOPED_TRACE(n);
    const std::string host = test::UniqueName("nomem");
    const std::string value = ItemValue(host);
    g_alloc_count = 0;
    g_failed = false;
    g_fail_at = n;
    const Outcome outcome = BindPutAndCheck(host, value, Disarm);
    Disarm();
    EXPECT_NE(outcome, kFalseOk);
    // This process is the next first opener; nobody else removes a claim
    // it left before this look.
    EXPECT_EQ(test::EmptySessionFiles(), std::set<std::string>{});
    if (!g_failed) break;  // n is past the binding's last allocation
    ++(outcome == kStored ? stored : refused);
  }
  std::printf("bindings out of memory: %d stored, %d refused\n", stored,
              refused);
  EXPECT_GE(refused, 1);
  const std::string after = test::UniqueName("after");
  EXPECT_EQ(BindPutAndCheck(after, ItemValue(after), [] {}), kStored);
#endif
}

}  // namespace
}  // namespace zaridere::reliability
