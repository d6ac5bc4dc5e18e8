// SPDX-License-Identifier: MIT
// Processes that end while another of their threads is inside a call
// (Windows: DllMain sees the process end with that thread already gone).
// The ending must neither hang nor leave the session unusable for the
// processes that stay.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zaridere::reliability {
namespace {

#if defined(_WIN32)

using test::Bound;
using test::Child;

constexpr int kEndedCode = 7;

// Holds one idle link in the service "idle" and one busy one in "svc",
// which a thread keeps using (puts and gets of a 256 KiB item). Once args[3]
// exists (when given) it waits args[1] ms and ends the process with
// ExitProcess, whatever the thread is doing, writing args[2] just before.
ZR_CHILD_ROLE(end_mid_call) {
  const std::string host = args.at(0);
  Bound idle(host, "idle");
  if (idle.Put("idle", "still here") != SM_OK) return 1;
  static Bound busy(host);
  if (busy.Put("busy", "first") != SM_OK) return 2;
  std::atomic<int> calls{0};
  std::thread worker([&calls] {
    const std::string big(256 << 10, 'b');
    for (;;) {
      busy.Put("busy", big);
      busy.Get("busy");
      calls.fetch_add(1);
    }
  });
  while (calls.load() < 1) Sleep(1);
  if (args.size() > 3) {
    if (!test::WriteFile(args[3] + ".ready", "ready")) return 3;
    while (!test::FileExists(args[3])) Sleep(1);
  }
  Sleep(static_cast<DWORD>(std::atoi(args.at(1).c_str())));
  if (!test::WriteFile(args.at(2), "ending")) return 4;
  ExitProcess(kEndedCode);
}

// Starts the child, waits for it to mark its ending and answers how long
// it took from there to its end (-1 when it never got there).
int64_t EndingMs(Child& child, const std::string& marker) {
  const int64_t started = test::MonotonicMs();
  while (!test::FileExists(marker) &&
         test::MonotonicMs() - started < 60000 * test::TimeoutMultiplier()) {
    test::SleepMs(2);
  }
  if (!test::FileExists(marker)) return -1;
  const int64_t ending = test::MonotonicMs();
  EXPECT_EQ(child.Wait(60000), kEndedCode);
  return test::MonotonicMs() - ending;
}

TEST(Reliability, LoadOfProcessesThatEndMidCall) {
  const std::string host = test::UniqueName("ending");
  Bound mine(host);
  ASSERT_EQ(mine.Put("mine", "kept"), SM_OK);
  const std::string dir = test::FreshDirectory("ending");
  const int delays[] = {0, 7, 23, 61, 150};
  int n = 0;
  for (int delay : delays) {
    SCOPED_TRACE("ended after " + std::to_string(delay) + " ms");
    const std::string marker = dir + test::Sep() + std::to_string(n++);
    Child child =
        Child::Start("end_mid_call", {host, std::to_string(delay), marker});
    ASSERT_TRUE(child.valid());
    // The ending gives its links back within about a second and waits
    // briefly for each lock; the rest is Wine's own ending of a process.
    const int64_t ms = EndingMs(child, marker);
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, 3000);
    // Those who stay go on at once: every call succeeds within its bound.
    const int64_t before = test::MonotonicMs();
    EXPECT_EQ(mine.Put("mine", "kept"), SM_OK);
    EXPECT_EQ(mine.Get("mine"), "kept");
    {
      Bound fresh(host);
      EXPECT_EQ(fresh.Put("fresh", std::to_string(n)), SM_OK);
      EXPECT_EQ(fresh.Get("fresh"), std::to_string(n));
      EXPECT_EQ(fresh.Get("mine"), "kept");
    }
    EXPECT_LT(test::MonotonicMs() - before, 2000);
    // The idle link was given back: its session went with it.
    EXPECT_EQ(test::SessionId(host, "idle"), "0");
  }
  // Links whose calls were cut off may stay counted, never more.
  const int count =
      std::atoi(test::SessionValue(host, "svc", "linkcount").c_str());
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 1 + n);
}

TEST(Reliability, LoadOfProcessesThatEndWhileAnotherHoldsTheirLock) {
  // Another process holds the host's lock while this one ends: the ending
  // waits for it only briefly (its links stay counted), never for the
  // whole bound of every wait under the loader lock.
  const std::string host = test::UniqueName("held");
  Bound mine(host);
  ASSERT_EQ(mine.Put("mine", "kept"), SM_OK);
  const std::string dir = test::FreshDirectory("held");
  const std::string marker = dir + test::Sep() + "ending";
  const std::string go = dir + test::Sep() + "go";
  Child child = Child::Start("end_mid_call", {host, "0", marker, go});
  ASSERT_TRUE(child.valid());
  const int64_t started = test::MonotonicMs();
  while (!test::FileExists(go + ".ready") &&
         test::MonotonicMs() - started < 60000 * test::TimeoutMultiplier()) {
    test::SleepMs(2);
  }
  ASSERT_TRUE(test::FileExists(go + ".ready"));
  // The host's lock: its semaphore and the mutex its holder owns, named
  // after the host (a lower-case name of letters and digits as it is).
  HANDLE lock = CreateSemaphoreA(nullptr, 0, 1, host.c_str());
  HANDLE holder = CreateMutexA(nullptr, FALSE, (host + ":holder").c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(WaitForSingleObject(holder, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(test::WriteFile(go, "go"));
  const int64_t ms = EndingMs(child, marker);
  ReleaseSemaphore(lock, 1, nullptr);
  ReleaseMutex(holder);
  CloseHandle(lock);
  CloseHandle(holder);
  ASSERT_GE(ms, 0);
  EXPECT_LT(ms, 2500);
  EXPECT_EQ(mine.Put("mine", "still"), SM_OK);
  EXPECT_EQ(mine.Get("mine"), "still");
  Bound fresh(host);
  EXPECT_EQ(fresh.Put("fresh", "yes"), SM_OK);
  EXPECT_EQ(fresh.Get("mine"), "still");
}

#endif

}  // namespace
}  // namespace zaridere::reliability
