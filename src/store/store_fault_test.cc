// SPDX-License-Identifier: MIT
// The store under failing platform calls: every write, read, lock or hold a
// transfer or a connect makes is failed in turn, deterministically, and
// what the store answers and leaves in its files is checked each time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/platform.h"
#include "store/session_data.h"
#include "store/session_files.h"
#include "support/child.h"
#include "support/faulty_services.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

namespace zaridere {
namespace {

using test::Call;
using test::FaultyServices;

class Binding {
 public:
  Binding() = default;
  Binding(const std::string& host, const char* service) {
    ov_sm_tcp_create(&h_, host.c_str(), service);
  }
  ~Binding() { ov_sm_tcp_delete(&h_); }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  uint32_t Put(const char* item, const std::string& value) {
    std::strcpy(h_.item_name, item);
    DataBuffer in{
        static_cast<int32_t>(value.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()))};
    ov_sm_tcp_putdata(&h_, &in);
    return h_.status;
  }
  // The item's bytes, or "(status N)" when none were delivered.
  std::string Get(const char* item) {
    std::strcpy(h_.item_name, item);
    DataBuffer out{-1, nullptr};
    ov_sm_tcp_getdata(&h_, &out);
    if (h_.status != SM_OK) {
      const bool untouched = out.length == 0 && out.bytes == nullptr;
      return "(status " + std::to_string(h_.status) +
             (untouched ? ")" : ", buffer written)");
    }
    std::string text(reinterpret_cast<char*>(out.bytes),
                     static_cast<size_t>(out.length));
    ov_sm_MemFree(out.bytes);
    return text;
  }
  void Delete() { ov_sm_tcp_delete(&h_); }
  bool bound() const { return h_.session != 0; }
  void Create(const std::string& host, const char* service) {
    ov_sm_tcp_create(&h_, host.c_str(), service);
  }

 private:
  SmHandle h_{};
};

std::string LinkCount(const std::string& host, const char* service) {
  return test::SessionValue(host, service, "linkcount");
}

// A put whose write fails answers a failure and leaves the item stored
// before it, for the binding that tried and for every other one.
TEST(StoreFaults, APutWhoseWriteFailsKeepsTheOldItem) {
  const std::string host = test::UniqueName("fault-put");
  Binding a(host, "svc");
  Binding b(host, "svc");
  ASSERT_EQ(a.Put("x", "old"), SM_OK);
  FaultyServices faults;
  ASSERT_EQ(a.Put("x", "probe"), SM_OK);
  const long writes = faults.Count(Call::kWrite);
  ASSERT_GE(writes, 1);
  ASSERT_EQ(a.Put("x", "old"), SM_OK);
  for (long n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    faults.Clear();
    faults.FailNth(Call::kWrite, n);
    EXPECT_NE(a.Put("x", "new " + std::to_string(n)), SM_OK);
    EXPECT_EQ(faults.Failed(), 1);
    faults.Clear();
    EXPECT_EQ(a.Get("x"), "old");
    EXPECT_EQ(b.Get("x"), "old");
  }
  EXPECT_EQ(a.Put("x", "new"), SM_OK);
  EXPECT_EQ(b.Get("x"), "new");
}

// A get whose read fails delivers nothing (the caller's buffer untouched),
// never another value; the next get delivers the item.
TEST(StoreFaults, AGetWhoseReadFailsDeliversNothingAndTheNextOneTheItem) {
  const std::string host = test::UniqueName("fault-get");
  Binding a(host, "svc");
  Binding b(host, "svc");
  ASSERT_EQ(a.Put("x", "value"), SM_OK);
  ASSERT_EQ(b.Get("x"), "value");
  ASSERT_EQ(a.Put("x", "later"), SM_OK);
  FaultyServices faults;
  ASSERT_EQ(b.Get("x"), "later");
  ASSERT_EQ(a.Put("x", "value"), SM_OK);
  const long reads = faults.Count(Call::kRead, ".svc");
  ASSERT_GE(reads, 1);
  const std::string no_data = "(status " + std::to_string(SM_NO_DATA) + ")";
  long refused = 0;
  for (long n = 1; n <= reads; ++n) {
    SCOPED_TRACE(n);
    faults.Clear();
    faults.FailNth(Call::kRead, n, ".svc");
    const std::string got = b.Get("x");
    EXPECT_EQ(faults.Failed(), 1);
    EXPECT_TRUE(got == "value" || got == no_data) << got;
    if (got == no_data) ++refused;
    faults.Clear();
    EXPECT_EQ(b.Get("x"), "value");
  }
  // The read of the item itself is among them.
  EXPECT_GE(refused, 1);
}

// A server file that cannot be read at all while a second binding connects
// (no descriptor or no memory left, say) is not a host without sessions:
// the connect fails, and no new session takes the live one's place.
TEST(StoreFaults, AnUnreadableServerFileNeverReplacesTheLiveSession) {
  const std::string host = test::UniqueName("fault-server");
  Binding a(host, "svc");
  ASSERT_EQ(a.Put("x", "a"), SM_OK);
  Binding b;
  {
    FaultyServices faults;
    faults.FailNth(Call::kRead, 1, ".svr", 1000000);
    b.Create(host, "svc");
    EXPECT_EQ(b.Put("x", "b"), SM_NOT_CONNECTED);
  }
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  EXPECT_EQ(b.Put("x", "b"), SM_OK);
  EXPECT_EQ(LinkCount(host, "svc"), "2");
  EXPECT_EQ(a.Get("x"), "b");
}

// The link count in the session file always equals the number of bindings
// that hold a link, whichever call of a joining connect fails: a connect
// that fails counts nothing, the binding's next call connects it, and its
// delete takes exactly its own link away.
TEST(StoreFaults, TheLinkCountStaysExactWhateverCallOfAConnectFails) {
  struct Fault {
    Call kind;
    const char* suffix;
  };
  const Fault faults_to_try[] = {{Call::kWrite, ".svc"}, {Call::kRead, ".svc"},
                                 {Call::kRead, ".svr"},  {Call::kLock, ""},
                                 {Call::kHold, ""},      {Call::kAlloc, ""}};
  const std::string host = test::UniqueName("fault-count");
  Binding a(host, "svc");
  ASSERT_EQ(a.Put("x", "a"), SM_OK);
  ASSERT_EQ(LinkCount(host, "svc"), "1");
  for (const Fault& f : faults_to_try) {
    SCOPED_TRACE(static_cast<int>(f.kind));
    SCOPED_TRACE(f.suffix);
    long calls = 0;
    {
      FaultyServices faults;
      Binding probe(host, "svc");
      calls = faults.Count(f.kind, f.suffix);
    }
    ASSERT_EQ(LinkCount(host, "svc"), "1");
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(n);
      Binding b;
      {
        FaultyServices faults;
        faults.FailNth(f.kind, n, f.suffix);
        b.Create(host, "svc");
        const std::string count = LinkCount(host, "svc");
        EXPECT_TRUE(count == "1" || count == "2") << count;
        // Whatever failed, no name stood for another: every lock is one
        // that other processes share, and only the host's own server file
        // is written.
        for (const std::string& name : faults.Paths(Call::kLock)) {
          EXPECT_TRUE(name != "(none)" && !name.empty());
        }
        const std::string server = test::ServerFilePath(host);
        for (const std::string& path : faults.Paths(Call::kWrite)) {
          if (path.size() > 4 && path.substr(path.size() - 4) == ".svr") {
            EXPECT_EQ(path, server);
          }
        }
      }
      // A binding made while memory ran out may lack its folder's name and
      // never connect: whatever it holds, its delete gives back.
      if (f.kind == Call::kAlloc) {
        b.Delete();
        EXPECT_EQ(LinkCount(host, "svc"), "1");
        b.Create(host, "svc");
      }
      // Connected now, by the create or by this put, and counted once.
      EXPECT_EQ(b.Put("x", "b"), SM_OK);
      EXPECT_EQ(LinkCount(host, "svc"), "2");
      EXPECT_EQ(a.Get("x"), "b");
      b.Delete();
      EXPECT_EQ(LinkCount(host, "svc"), "1");
    }
  }
}

// A release whose write fails is kept, not lost and not made twice: while
// the session file cannot be written the count stays, and the next connect
// step of the process that can write it makes the release, once.
TEST(StoreFaults, AReleaseWhoseWriteFailsIsMadeLaterExactlyOnce) {
  const std::string host = test::UniqueName("fault-release");
  Binding a(host, "svc");
  ASSERT_EQ(a.Put("x", "a"), SM_OK);
  // How many writes of the session file fail: the first, the first two,
  // every one.
  for (long times : {1L, 2L, 1000L}) {
    SCOPED_TRACE(times);
    Binding b(host, "svc");
    ASSERT_EQ(b.Put("x", "b"), SM_OK);
    ASSERT_EQ(LinkCount(host, "svc"), "2");
    {
      FaultyServices faults;
      faults.FailNth(Call::kWrite, 1, ".svc", times);
      b.Delete();
      EXPECT_GE(faults.Failed(), 1);
      std::string count = LinkCount(host, "svc");
      EXPECT_TRUE(count == "2" || (count == "1" && times < 1000)) << count;
      EXPECT_EQ(a.Get("x"), "b");
      count = LinkCount(host, "svc");
      EXPECT_TRUE(count == "2" || (count == "1" && times < 1000)) << count;
    }
    EXPECT_EQ(a.Get("x"), "b");
    EXPECT_EQ(LinkCount(host, "svc"), "1");
    EXPECT_EQ(a.Put("x", "a"), SM_OK);
    EXPECT_EQ(LinkCount(host, "svc"), "1");
  }
}

// The session files that are in the folder now and were not in `before`.
std::set<std::string> NewSessionFiles(const std::set<std::string>& before) {
  std::set<std::string> made;
  for (const std::string& name : test::SessionDirFiles("", ".svc")) {
    if (before.count(name) == 0) made.insert(name);
  }
  return made;
}

// A connect that makes a new session takes the session's file back when
// any call after its claim fails: the failed bind leaves no session file,
// empty or not, unless it is connected in it, and its next call connects.
// Abandoned claims are looked for at every first opener while it lives.
class ClaimSweepAtEveryFirstOpener {
 public:
  ClaimSweepAtEveryFirstOpener()
      : before_(SetClaimSweepIntervalForTesting(0)) {}
  ~ClaimSweepAtEveryFirstOpener() { SetClaimSweepIntervalForTesting(before_); }

 private:
  int64_t before_;
};

TEST(StoreFaults, ACreatingConnectWhoseCallFailsLeavesNoSessionFileBehind) {
  ClaimSweepAtEveryFirstOpener sweep;
  const Call kinds[] = {Call::kWrite, Call::kRead, Call::kCreate, Call::kHold,
                        Call::kAlloc};
  for (Call kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    long calls = 0;
    {
      FaultyServices faults;
      Binding probe(test::UniqueName("claim-probe"), "svc");
      calls = faults.Count(kind);
    }
    ASSERT_GE(calls, 1);
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(n);
      const std::string host = test::UniqueName("claim");
      const std::set<std::string> before = test::SessionDirFiles("", ".svc");
      Binding b;
      {
        FaultyServices faults;
        faults.FailNth(kind, n);
        b.Create(host, "svc");
      }
      // At most the session the binding is connected in (a binding whose
      // service name could not be kept connects to the default service).
      const std::set<std::string> made = NewSessionFiles(before);
      EXPECT_LE(made.size(), 1u);
      for (const std::string& name : made) {
        test::Ini ini = test::ParseIni(
            test::ReadFile(test::SessionDir() + test::Sep() + name));
        EXPECT_EQ(ini["%session"].count("tag"), 1u) << name;
        long links = 0;
        for (const auto& [section, keys] : ini) {
          auto count = keys.find("linkcount");
          if (count != keys.end()) links += std::stol(count->second);
        }
        EXPECT_EQ(links, 1) << name;
      }
      // As in the test above: a binding made while memory ran out may lack
      // its names and never connect.
      if (kind == Call::kAlloc) {
        b.Delete();
        b.Create(host, "svc");
      }
      EXPECT_EQ(b.Put("x", "v"), SM_OK);
      EXPECT_EQ(b.Get("x"), "v");
      b.Delete();
      EXPECT_TRUE(test::HostFilesGone(host));
    }
  }
  // A claim that cannot even be taken back (its removal fails too) stays
  // empty, until the next first opener of any host.
  const std::string host = test::UniqueName("claim-kept");
  const std::set<std::string> before = test::SessionDirFiles("", ".svc");
  {
    FaultyServices faults;
    faults.FailNth(Call::kWrite, 1, ".svi");
    faults.FailNth(Call::kRemove, 1, ".svc");
    Binding b(host, "svc");
    EXPECT_EQ(faults.Failed(), 2);
  }
  const std::set<std::string> left = NewSessionFiles(before);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(test::EmptySessionFiles().count(*left.begin()), 1u);
  Binding next(test::UniqueName("claim-next"), "svc");
  EXPECT_EQ(next.Put("x", "v"), SM_OK);
  EXPECT_FALSE(
      test::FileExists(test::SessionDir() + test::Sep() + *left.begin()));
}

// Holds a new session's claim at the step right after it, the first write
// of the host's index, until Resume.
class PausedClaim final : public platform::ServicesWrapper {
 public:
  explicit PausedClaim(std::string index)
      : ServicesWrapper(&platform::CurrentServices()),
        index_(std::move(index)),
        previous_(platform::InstallServices(this)) {}
  ~PausedClaim() {
    Resume();
    platform::InstallServices(previous_);
  }
  PausedClaim(const PausedClaim&) = delete;
  PausedClaim& operator=(const PausedClaim&) = delete;

  bool WriteProfileString(const char* section, const char* key,
                          const char* value, const char* file) override {
    if (index_ == file) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!paused_) {
        paused_ = true;
        id_ = key;
        changed_.notify_all();
        changed_.wait(lock, [this] { return resumed_; });
      }
    }
    return target()->WriteProfileString(section, key, value, file);
  }

  // The paused claim's id, "" when none came within the bound.
  std::string AwaitPause() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock,
                      std::chrono::seconds(30 * test::TimeoutMultiplier()),
                      [this] { return paused_; });
    return id_;
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  const std::string index_;
  Services* previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool resumed_ = false;
  std::string id_;
};

// An empty session file is a claim that was never tagged. The next first
// opener of any host removes one that nobody can be finishing (as a killed
// claimant leaves it), never one whose claimant lives, nor a file of a name
// the library does not make.
TEST(StoreFaults, AFirstOpenerRemovesAbandonedClaimsButNotOneBeingFinished) {
  ClaimSweepAtEveryFirstOpener sweep;
  { Binding warm(test::UniqueName("claims-warm"), "svc"); }
  const std::string dir = test::SessionDir() + test::Sep();
  const std::string number =
      std::to_string(1000000 + platform::ProcessId() % 1000000);
  const std::string abandoned = dir + number + ".svc";
  const std::string foreign = dir + "0" + number + ".svc";
  ASSERT_TRUE(test::WriteFile(abandoned, ""));
  ASSERT_TRUE(test::WriteFile(foreign, ""));
  const std::string host = test::UniqueName("claimant");
  SessionData claimant;
  bool bound = false;
  std::string claimed;
  {
    PausedClaim pause(test::IndexFilePath(host));
    std::thread making([&] { bound = claimant.Bind(host.c_str(), "svc"); });
    const std::string id = pause.AwaitPause();
    EXPECT_FALSE(id.empty());
    if (!id.empty()) {
      claimed = dir + id + ".svc";
      EXPECT_TRUE(test::FileExists(claimed));
      EXPECT_EQ(test::ReadFile(claimed), "");
      SessionData opener;
      EXPECT_TRUE(opener.Bind(test::UniqueName("opener").c_str(), "svc"));
      EXPECT_FALSE(test::FileExists(abandoned));
      EXPECT_TRUE(test::FileExists(foreign));
      EXPECT_TRUE(test::FileExists(claimed)) << "a live claim was removed";
    }
    pause.Resume();
    making.join();
  }
  EXPECT_TRUE(bound);
  EXPECT_EQ(dir + test::SessionId(host, "svc") + ".svc", claimed);
  EXPECT_EQ(LinkCount(host, "svc"), "1");
  EXPECT_TRUE(claimant.DelSessionData());
  EXPECT_TRUE(test::HostFilesGone(host));
  std::remove(foreign.c_str());
}

}  // namespace
}  // namespace zaridere
