// SPDX-License-Identifier: MIT
// Live sessions outlast whatever happens to the named locks, and the locks
// queue their waiters fairly: the lock folder removed under holders, with
// and without load; a session deleted or replaced under a transfer; many
// processes on one host with no fault at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zaridere::reliability {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ReadFile;
using test::Signal;

std::string ItemValue(const std::string& who, int i) {
  return who + "-value-" + std::to_string(i);
}

// Puts `count` items, or gets them back and checks them.
int PutItems(SmHandle* h, const std::string& who, int count) {
  for (int i = 0; i < count; ++i) {
    std::snprintf(h->item_name, sizeof h->item_name, "%s-%d", who.c_str(), i);
    std::string v = ItemValue(who, i);
    DataBuffer in{static_cast<int32_t>(v.size()),
                  reinterpret_cast<unsigned char*>(v.data())};
    ov_sm_tcp_putdata(h, &in);
    if (h->status != SM_OK) return 1;
  }
  return 0;
}

// The items still there and right.
int GoodItems(SmHandle* h, const std::string& who, int count) {
  int good = 0;
  for (int i = 0; i < count; ++i) {
    std::snprintf(h->item_name, sizeof h->item_name, "%s-%d", who.c_str(), i);
    DataBuffer out{};
    ov_sm_tcp_getdata(h, &out);
    std::string v = ItemValue(who, i);
    if (h->status == SM_OK && out.length == static_cast<int32_t>(v.size()) &&
        std::memcmp(out.bytes, v.data(), v.size()) == 0) {
      ++good;
    }
    ov_sm_MemFree(out.bytes);
  }
  return good;
}

// Binds host/service, puts 20 items as `who`, signals "<who>-ready", waits
// for "check", and answers how many of its items it still reads back (100
// plus that number; lower codes are failures).
ZR_CHILD_ROLE(live_holder) {
  const std::string& host = args.at(0);
  const std::string& service = args.at(1);
  const std::string& who = args.at(2);
  const std::string& dir = args.at(3);
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), service.c_str());
  if (h.status != SM_OK || PutItems(&h, who, 20) != 0) return 1;
  Signal(dir, who + "-ready");
  if (!test::AwaitSignal(dir, "check", 60000)) return 2;
  int good = GoodItems(&h, who, 20);
  Signal(dir, who + "-checked");
  if (!test::AwaitSignal(dir, "leave", 60000)) return 3;
  ov_sm_tcp_delete(&h);
  return 100 + good;
}

// A process that only opens the host and lets go.
ZR_CHILD_ROLE(open_and_leave) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), args.at(1).c_str());
  int rc = h.status == SM_OK ? 0 : 1;
  ov_sm_tcp_delete(&h);
  return rc;
}

[[maybe_unused]] std::string Base() {
  std::string dir = test::SessionDir();
  return dir.substr(0, dir.rfind(test::Sep()));
}

TEST(Liveness, RemovedLockFolderTakesNoLiveSessionAway) {
#if defined(_WIN32)
  GTEST_SKIP() << "named kernel objects cannot be removed from outside";
#else
  std::string host = test::UniqueName("live");
  std::string dir = FreshDirectory("live");
  struct Holder {
    const char* service;
    const char* who;
  };
  const Holder holders[] = {{"one", "a"}, {"one", "a2"}, {"two", "b"}};
  std::vector<Child> children;
  for (const Holder& x : holders) {
    children.push_back(
        Child::Start("live_holder", {host, x.service, x.who, dir}));
    ASSERT_TRUE(test::AwaitSignal(dir, std::string(x.who) + "-ready"));
  }
  ASSERT_EQ(std::system(("rm -rf '" + Base() + "/locks'").c_str()), 0);
  // A new process opens the host: it is the first opener of a new lock.
  EXPECT_EQ(Child::Start("open_and_leave", {host, "one"}).Wait(), 0);
  EXPECT_EQ(Child::Start("open_and_leave", {host, "three"}).Wait(), 0);
  EXPECT_EQ(test::SessionValue(host, "one", "linkcount"), "2");
  EXPECT_EQ(test::SessionValue(host, "two", "linkcount"), "1");
  // And a binding made now joins the live session and sees its items.
  SmHandle joined{};
  ov_sm_tcp_create(&joined, host.c_str(), "one");
  EXPECT_EQ(GoodItems(&joined, "a", 20), 20);
  EXPECT_EQ(test::SessionValue(host, "one", "linkcount"), "3");
  Signal(dir, "check");
  for (const Holder& x : holders) {
    ASSERT_TRUE(test::AwaitSignal(dir, std::string(x.who) + "-checked"));
  }
  Signal(dir, "leave");
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i].Wait(), 120) << holders[i].who << " lost items";
  }
  EXPECT_EQ(test::SessionValue(host, "one", "linkcount"), "1");
  ov_sm_tcp_delete(&joined);
  // The last one out removes the sessions as ever, and the host's files
  // with them.
  EXPECT_TRUE(test::HostFilesGone(host));
#endif
}

// A holders' record that someone removed and another process made again
// shows none of the old record's holders: a first opener then knows
// nothing and keeps the session, even with the lock folder gone too.
TEST(Liveness, ARecordMadeAgainIsNoEvidenceThatHoldersDied) {
#if defined(_WIN32)
  GTEST_SKIP() << "kernel objects cannot be removed from under their holders";
#else
  std::string host = test::UniqueName("again");
  std::string dir = FreshDirectory("again");
  Child holder = Child::Start("live_holder", {host, "svc", "a", dir});
  ASSERT_TRUE(test::AwaitSignal(dir, "a-ready"));
  std::string record = test::SessionDir() + "/holders.lck";
  ASSERT_TRUE(test::FileExists(record));
  ASSERT_EQ(std::remove(record.c_str()), 0);
  // Another host's binding makes a new record.
  EXPECT_EQ(Child::Start("open_and_leave", {host + "-other", "svc"}).Wait(), 0);
  ASSERT_TRUE(test::FileExists(record));
  ASSERT_EQ(std::system(("rm -rf '" + Base() + "/locks'").c_str()), 0);
  EXPECT_EQ(Child::Start("open_and_leave", {host, "svc2"}).Wait(), 0);
  EXPECT_EQ(test::SessionValue(host, "svc", "linkcount"), "1");
  Signal(dir, "check");
  ASSERT_TRUE(test::AwaitSignal(dir, "a-checked"));
  Signal(dir, "leave");
  EXPECT_EQ(holder.Wait(), 120) << "items lost";
#endif
}

// Holders that were killed leave their sessions behind; the next first
// opener still resets them, with or without a lock folder.
ZR_CHILD_ROLE(hold_until_killed) {
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(0).c_str(), args.at(1).c_str());
  if (h.status != SM_OK || PutItems(&h, "k", 3) != 0) return 1;
  Signal(args.at(2), "held");
  test::SleepMs(600000);
  return 0;
}

TEST(Liveness, SessionsOfKilledHoldersAreStillReset) {
  std::string host = test::UniqueName("dead");
  for (bool remove_locks : {false, true}) {
    std::string dir = FreshDirectory("dead");
    Child holder = Child::Start("hold_until_killed", {host, "svc", dir});
    ASSERT_TRUE(test::AwaitSignal(dir, "held"));
    std::string id = test::SessionId(host, "svc");
    ASSERT_NE(id, "0");
    holder.Kill();
#if !defined(_WIN32)
    if (remove_locks) {
      ASSERT_EQ(std::system(("rm -rf '" + Base() + "/locks'").c_str()), 0);
    }
#endif
    EXPECT_TRUE(test::FileExists(test::SessionFilePath(id)));
    EXPECT_EQ(Child::Start("open_and_leave", {host, "other"}).Wait(), 0);
    EXPECT_FALSE(test::FileExists(test::SessionFilePath(id)))
        << "remove_locks " << remove_locks;
    EXPECT_EQ(test::SessionId(host, "svc"), "");
  }
}

// One of many processes on one host with no fault: binds, puts, gets and
// lets go, `rounds` times, and writes "<longest call in ms> <failures>"
// to <dir>/out-<id>.
ZR_CHILD_ROLE(busy_caller) {
  const std::string& host = args.at(0);
  const std::string& dir = args.at(1);
  const std::string& id = args.at(2);
  const int rounds = std::stoi(args.at(3));
  if (!test::AwaitSignal(dir, "go", 120000)) return 2;
  long long longest = 0;
  int failures = 0;
  auto timed = [&](auto call) {
    long long t0 = test::MonotonicMs();
    call();
    longest = std::max(longest, test::MonotonicMs() - t0);
  };
  for (int r = 0; r < rounds; ++r) {
    SmHandle h{};
    timed([&] { ov_sm_tcp_create(&h, host.c_str(), "svc"); });
    if (h.status != SM_OK) ++failures;
    std::snprintf(h.item_name, sizeof h.item_name, "item-%s", id.c_str());
    std::string v = id + "-" + std::to_string(r);
    DataBuffer in{static_cast<int32_t>(v.size()),
                  reinterpret_cast<unsigned char*>(v.data())};
    timed([&] { ov_sm_tcp_putdata(&h, &in); });
    if (h.status != SM_OK) ++failures;
    DataBuffer out{};
    timed([&] { ov_sm_tcp_getdata(&h, &out); });
    if (h.status != SM_OK || out.length != in.length ||
        std::memcmp(out.bytes, v.data(), v.size()) != 0) {
      ++failures;
    }
    ov_sm_MemFree(out.bytes);
    timed([&] { ov_sm_tcp_delete(&h); });
  }
  test::WriteFile(dir + "/out-" + id,
                  std::to_string(longest) + " " + std::to_string(failures));
  return 0;
}

TEST(Liveness, TwoHundredProcessesOnOneHostNeitherFailNorWaitASecond) {
  const int kProcesses = 200;
  const int kRounds = 10;
  std::string host = test::UniqueName("busy");
  std::string dir = FreshDirectory("busy");
  // One binding stays throughout, so that the session lives while the
  // others come and go.
  SmHandle keeper{};
  ov_sm_tcp_create(&keeper, host.c_str(), "svc");
  ASSERT_EQ(keeper.status, SM_OK);
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(
        Child::Start("busy_caller",
                     {host, dir, std::to_string(i), std::to_string(kRounds)}));
  }
  Signal(dir, "go");
  long long longest = 0;
  int failures = 0;
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(children[static_cast<size_t>(i)].Wait(300000), 0) << i;
    long long ms = -1;
    int failed = -1;
    if (std::sscanf(ReadFile(dir + "/out-" + std::to_string(i)).c_str(),
                    "%lld %d", &ms, &failed) != 2) {
      ADD_FAILURE() << "no outcome from process " << i;
      continue;
    }
    longest = std::max(longest, ms);
    failures += failed;
  }
  std::printf(
      "%d processes x %d rounds on one host: failures %d, longest "
      "call %lld ms\n",
      kProcesses, kRounds, failures, longest);
  EXPECT_EQ(failures, 0);
  EXPECT_LE(longest, 1000LL * test::TimeoutMultiplier());
  EXPECT_EQ(test::SessionValue(host, "svc", "linkcount"), "1");
  ov_sm_tcp_delete(&keeper);
}

}  // namespace
}  // namespace zaridere::reliability
