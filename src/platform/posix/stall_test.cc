// SPDX-License-Identifier: MIT
// A process stopped while it holds a lock holds up only the callers that
// need that very lock: the writers of the stopped writer's file, or the
// binds and deletes of the stopped holder's host. Every other call goes on
// and answers SM_OK; a call held up behind it would wait out its bound
// (five seconds) and fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "support/child.h"
#include "support/outside_lock.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

namespace zaridere::platform {
namespace {

using test::Child;
using test::FreshDirectory;

// How many calls each test makes on what the stopped process does not hold,
// and in how many processes at once (round after round on the same hosts,
// so that they also wait for each other's host locks).
constexpr int kCalls = 1000;
constexpr int kCallers = 4;
// A call held up behind the stopped process costs its whole bound: after
// this many such failures the outcome is clear, and the rest would only
// make the run long.
constexpr int kEnoughFailures = 3;

bool IsStopped(pid_t pid) {
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] == 'T';
}

// Waits for the child that wrote its pid into <dir>/<name> to stop itself;
// answers its pid, or 0.
pid_t AwaitStopped(const std::string& dir, const std::string& name) {
  if (!test::AwaitSignal(dir, name)) return 0;
  pid_t pid =
      static_cast<pid_t>(std::atoi(test::ReadFile(dir + "/" + name).c_str()));
  if (pid <= 0) return 0;
  long long deadline =
      test::MonotonicMs() + 10000LL * test::TimeoutMultiplier();
  while (!IsStopped(pid)) {
    if (test::MonotonicMs() > deadline) return 0;
    test::SleepMs(1);
  }
  return pid;
}

// A child that stops itself once it holds a lock. However a test ends, it
// is continued before it is killed, so that nothing is left stopped.
class StoppedChild {
 public:
  // Starts `role` with `args`, which end with the signal folder and name
  // where the child writes its pid, and waits until it has stopped.
  StoppedChild(const std::string& role, const std::vector<std::string>& args)
      : child_(Child::Start(role, args)),
        pid_(AwaitStopped(args.at(args.size() - 2), args.back())) {}
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  ~StoppedChild() { End(); }

  bool stopped() const { return pid_ != 0; }
  void End() {
    if (child_.valid() && pid_ != 0) kill(pid_, SIGCONT);
    child_.Kill();
  }

 private:
  Child child_;
  pid_t pid_;
};

// Takes the writer lock of the file args[0], writes its pid into
// <args[1]>/<args[2]> and stops itself; it keeps the lock until killed.
ZR_CHILD_ROLE(stall_stopped_writer) {
  uint32_t r = atomic_file::WithWriterLock(args.at(0), [&] {
    test::Signal(args.at(1), args.at(2), std::to_string(getpid()));
    raise(SIGSTOP);
    for (;;) pause();
  });
  return r == kErrorSuccess ? 0 : 3;
}

// Holds the host lock of the lock file args[0] from outside the library
// (its count byte, as a holder does), writes its pid into <args[1]>/<args[2]>
// and stops itself; it keeps the lock until killed.
ZR_CHILD_ROLE(stall_stopped_host_holder) {
  const int fd = test::HoldCountFromOutside(args.at(0));
  if (fd < 0) return -fd;
  test::Signal(args.at(1), args.at(2), std::to_string(getpid()));
  raise(SIGSTOP);
  for (;;) pause();
}

// Binds host args[0], service args[1], tells <args[2]>/<args[3]> and then
// puts into the session until killed. Each put waits up to a minute for the
// session file's writer lock, longer than the bound of anyone else's wait,
// so that one writer of the stopped writer's file always waits for it:
// writers of other files must not have to wait behind that one.
ZR_CHILD_ROLE(stall_waiting_writer) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), args.at(1).c_str());
  if (h.status != SM_OK) return 1;
  atomic_file::SetWriterLockWaitForTesting(60000);
  test::Signal(args.at(2), args.at(3));
  std::snprintf(h.item_name, sizeof h.item_name, "waiting");
  for (;;) {
    DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("w"))};
    ov_sm_tcp_putdata(&h, &in);
  }
}

// Binds host args[0], tells <args[1]>/<args[2]> once the create has
// answered, and waits to be killed.
ZR_CHILD_ROLE(stall_create) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), "svc");
  test::Signal(args.at(1), args.at(2), std::to_string(h.status));
  for (;;) pause();
}

// The writer-lock slot a file name had when a folder's writers shared
// 65,536 lock bytes and 256 wait queues: FNV-1a of the name, modulo 65536.
// The hosts below are chosen so that they shared a stopped writer's queue
// then; today every name has a lock of its own, and they are just hosts.
uint64_t WriterSlot(const std::string& name) { return Fnv1a(name) % 65536; }

// `count` host names whose server files' writer-lock slots are congruent
// to `slot` modulo 256, and none of whose files is in `slot` itself: the
// hosts whose writers would wait behind the writers of `slot` if writers of
// different slots queued together, by slot modulo 256.
std::vector<std::string> HostsBeside(uint64_t slot, size_t count) {
  std::vector<std::string> hosts;
  while (hosts.size() < count) {
    std::string host = test::UniqueName("beside");
    uint64_t server = WriterSlot(host + ".svr");
    if (server % 256 == slot % 256 && server != slot &&
        WriterSlot(host + ".svi") != slot) {
      hosts.push_back(host);
    }
  }
  return hosts;
}

// The calls of one process, each checked as it is made; the slowest one's
// time is reported for information only.
class Calls {
 public:
  explicit Calls(int wanted) : wanted_(wanted) {}

  bool Enough() const {
    return made_ >= wanted_ || failures_.size() >= kEnoughFailures;
  }

  // Makes one call through `h` and checks its status; once there were
  // enough failures, none (false).
  template <typename F>
  bool Make(const char* what, const std::string& host, SmHandle* h, F call) {
    if (failures_.size() >= kEnoughFailures) return false;
    long long t0 = test::MonotonicMs();
    call();
    long long ms = test::MonotonicMs() - t0;
    slowest_ = std::max(slowest_, ms);
    ++made_;
    if (h->status != SM_OK) {
      failures_.push_back(std::string(what) + " on " + host + ": status " +
                          std::to_string(h->status) + " after " +
                          std::to_string(ms) + " ms");
    }
    return true;
  }
  void Create(const std::string& host, const char* service, SmHandle* h) {
    Make("create", host, h,
         [&] { ov_sm_tcp_create(h, host.c_str(), service); });
  }
  void Delete(const std::string& host, SmHandle* h) {
    Make("delete", host, h, [&] { ov_sm_tcp_delete(h); });
  }
  void Put(const std::string& host, SmHandle* h, const std::string& item,
           const std::string& value) {
    Make("put", host, h, [&] {
      std::snprintf(h->item_name, sizeof h->item_name, "%s", item.c_str());
      DataBuffer in{
          static_cast<int32_t>(value.size()),
          reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()))};
      ov_sm_tcp_putdata(h, &in);
    });
  }
  // A get must also deliver `value`.
  void Get(const std::string& host, SmHandle* h, const std::string& item,
           const std::string& value) {
    std::string got;
    bool made = Make("get", host, h, [&] {
      std::snprintf(h->item_name, sizeof h->item_name, "%s", item.c_str());
      DataBuffer out{};
      ov_sm_tcp_getdata(h, &out);
      if (h->status == SM_OK) {
        got.assign(reinterpret_cast<char*>(out.bytes),
                   static_cast<size_t>(out.length));
      }
      ov_sm_MemFree(out.bytes);
    });
    if (made && h->status == SM_OK && got != value) {
      failures_.push_back("get on " + host + ": \"" + got + "\", not \"" +
                          value + "\"");
    }
  }

  // "<calls> <failures> <slowest ms>", then the failures, one a line.
  std::string Report() const {
    std::string text = std::to_string(made_) + " " +
                       std::to_string(failures_.size()) + " " +
                       std::to_string(slowest_) + "\n";
    for (const std::string& f : failures_) text += f + "\n";
    return text;
  }

 private:
  int wanted_;
  int made_ = 0;
  long long slowest_ = 0;
  std::vector<std::string> failures_;
};

// One caller: args are the signal folder, its name, a host and service it
// binds first (`also`), then the hosts of the mix. Once bound it tells
// <dir>/ready-<name> and waits for <dir>/go; then it makes its share of the
// calls, round after round on one host after the other: a new session
// made and let go again (which writes the host's server file), or a join
// of the session that lasts (service "kept", bound beforehand), with puts
// and gets through both bindings, then a put and a get through `also`.
// It writes its report into <dir>/out-<name>, and lets go once
// <dir>/leave appears.
ZR_CHILD_ROLE(stall_caller) {
  const std::string& dir = args.at(0);
  const std::string& name = args.at(1);
  const std::string& also_host = args.at(2);
  const std::vector<std::string> hosts(args.begin() + 4, args.end());
  SmHandle also{};
  ov_sm_tcp_create(&also, also_host.c_str(), args.at(3).c_str());
  if (also.status != SM_OK) return 1;
  test::Signal(dir, "ready-" + name);
  if (!test::AwaitSignal(dir, "go")) return 2;
  const std::string item = "item-" + name;
  Calls calls(kCalls / kCallers);
  for (int round = 0; !calls.Enough(); ++round) {
    const std::string& host = hosts[static_cast<size_t>(round) % hosts.size()];
    const char* service = round % 2 == 0 ? "fresh" : "kept";
    std::string v = name + "-" + std::to_string(round);
    SmHandle a{};
    SmHandle b{};
    calls.Create(host, service, &a);
    calls.Put(host, &a, item, v);
    calls.Get(host, &a, item, v);
    calls.Create(host, service, &b);
    calls.Get(host, &b, item, v);
    calls.Put(host, &b, item, v + "-b");
    calls.Get(host, &a, item, v + "-b");
    calls.Delete(host, &b);
    calls.Delete(host, &a);
    calls.Put(also_host, &also, item, v);
    calls.Get(also_host, &also, item, v);
  }
  test::Signal(dir, "out-" + name, calls.Report());
  if (!test::AwaitSignal(dir, "leave", 120000)) return 3;
  ov_sm_tcp_delete(&also);
  return also.status == SM_OK ? 0 : 4;
}

// kCallers callers, each of which binds `also` first; Go lets them all
// start their calls at once.
class Callers {
 public:
  Callers(const std::string& dir, const std::string& also_host,
          const char* also_service, const std::vector<std::string>& hosts)
      : dir_(dir) {
    for (int i = 0; i < kCallers; ++i) {
      std::vector<std::string> args = {dir, std::to_string(i), also_host,
                                       also_service};
      args.insert(args.end(), hosts.begin(), hosts.end());
      children_.push_back(Child::Start("stall_caller", args));
    }
  }
  bool Ready() {
    for (int i = 0; i < kCallers; ++i) {
      if (!test::AwaitSignal(dir_, "ready-" + std::to_string(i))) return false;
    }
    return true;
  }
  void Go() { test::Signal(dir_, "go"); }

  // Waits for every report and checks them together.
  void CheckReports(const char* what) {
    int made = 0;
    long long slowest = 0;
    std::string failures;
    for (int i = 0; i < kCallers; ++i) {
      std::string name = "out-" + std::to_string(i);
      // Held up, a caller makes about one call per bound.
      ASSERT_TRUE(test::AwaitSignal(dir_, name, 600000)) << "caller " << i;
      std::string report = test::ReadFile(dir_ + "/" + name);
      int calls = 0;
      int failed = 0;
      long long ms = 0;
      ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %lld", &calls, &failed, &ms),
                3)
          << report;
      made += calls;
      slowest = std::max(slowest, ms);
      if (failed != 0) failures += report.substr(report.find('\n') + 1);
    }
    std::printf("%s: %d calls in %d processes, slowest %lld ms\n", what, made,
                kCallers, slowest);
    EXPECT_GE(made, kCalls);
    EXPECT_EQ(failures, "");
  }

  // Lets them go and checks that each did.
  void Leave() {
    test::Signal(dir_, "leave");
    for (size_t i = 0; i < children_.size(); ++i) {
      EXPECT_EQ(children_[i].Wait(), 0) << "caller " << i;
    }
  }

 private:
  std::string dir_;
  std::vector<Child> children_;
};

TEST(Stall, AStoppedWriterOfOneSessionHoldsUpNoOtherSession) {
  const std::string dir = FreshDirectory("stall");
  const std::string y = test::UniqueName("y");
  SmHandle keeper{};
  ov_sm_tcp_create(&keeper, y.c_str(), "svc");
  ASSERT_EQ(keeper.status, SM_OK);
  const std::string id = test::SessionId(y, "svc");
  ASSERT_NE(id, "");
  const std::vector<std::string> hosts =
      HostsBeside(WriterSlot(id + ".svc"), 8);
  std::vector<SmHandle> kept(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    ov_sm_tcp_create(&kept[i], hosts[i].c_str(), "kept");
    ASSERT_EQ(kept[i].status, SM_OK);
  }
  // The callers' own binding is another session of Y's host.
  Callers callers(dir, y, "other", hosts);
  ASSERT_TRUE(callers.Ready());

  StoppedChild holder("stall_stopped_writer",
                      {test::SessionFilePath(id), dir, "holder"});
  ASSERT_TRUE(holder.stopped()) << "the writer did not stop holding the lock";
  Child waiting =
      Child::Start("stall_waiting_writer", {y, "svc", dir, "waiting"});
  ASSERT_TRUE(test::AwaitSignal(dir, "waiting"));
  callers.Go();
  callers.CheckReports("other sessions beside a stopped writer");

  waiting.Kill();
  holder.End();
  callers.Leave();
  // With the holder gone, so is its lock.
  std::snprintf(keeper.item_name, sizeof keeper.item_name, "after");
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
  ov_sm_tcp_putdata(&keeper, &in);
  EXPECT_EQ(keeper.status, SM_OK);
  for (SmHandle& h : kept) ov_sm_tcp_delete(&h);
  ov_sm_tcp_delete(&keeper);
}

TEST(Stall, AStoppedHostLockHolderHoldsUpOnlyThatHostsBindsAndDeletes) {
  const std::string dir = FreshDirectory("stall-host");
  const std::string host = test::UniqueName("held");
  SmHandle bound{};
  ov_sm_tcp_create(&bound, host.c_str(), "svc");
  ASSERT_EQ(bound.status, SM_OK);
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back(test::UniqueName("free"));
  std::vector<SmHandle> kept(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    ov_sm_tcp_create(&kept[i], hosts[i].c_str(), "kept");
    ASSERT_EQ(kept[i].status, SM_OK);
  }
  // The callers' own binding is in the held host's session: its items need
  // no host lock.
  Callers callers(dir, host, "svc", hosts);
  ASSERT_TRUE(callers.Ready());
  ASSERT_EQ(test::SessionValue(host, "svc", "linkcount"),
            std::to_string(1 + kCallers));

  const std::string session_dir = test::SessionDir();
  const std::string base = session_dir.substr(0, session_dir.rfind('/'));
  StoppedChild holder("stall_stopped_host_holder",
                      {base + "/locks/" + host, dir, "holder"});
  ASSERT_TRUE(holder.stopped())
      << "the holder did not stop holding the host lock";
  // A bind of the held host meanwhile waits for its lock, runs out and
  // counts no link.
  Child binder = Child::Start("stall_create", {host, dir, "bound"});
  callers.Go();
  callers.CheckReports("other hosts beside a stopped host-lock holder");
  EXPECT_TRUE(test::AwaitSignal(dir, "bound", 60000));
  EXPECT_EQ(test::SessionValue(host, "svc", "linkcount"),
            std::to_string(1 + kCallers))
      << "a bind of the held host did not wait for its lock";

  holder.End();
  binder.Kill();
  callers.Leave();
  SmHandle again{};
  ov_sm_tcp_create(&again, host.c_str(), "svc");
  EXPECT_EQ(again.status, SM_OK);
  EXPECT_EQ(test::SessionValue(host, "svc", "linkcount"), "2");
  ov_sm_tcp_delete(&again);
  for (SmHandle& h : kept) ov_sm_tcp_delete(&h);
  ov_sm_tcp_delete(&bound);
}

}  // namespace
}  // namespace zaridere::platform
