// SPDX-License-Identifier: MIT
// The store under failing platform calls: every write, read, lock or hold a
// transfer or a connect makes is failed in turn, deterministically, and
// what the store answers and leaves in its files is checked each time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace zaridere
