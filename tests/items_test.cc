// SPDX-License-Identifier: MIT
// Storing and fetching items across real processes, through the public
// calls of the built library only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bound.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace zaridere::test {
namespace {

constexpr size_t kLargeItem = 16 * 1024 * 1024;

// Bytes that every run and both targets make alike for one seed.
std::string SeededBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng() % 5 == 0 ? 0xFF : rng());
  return bytes;
}

// Gets one item and writes what it got to a file.
ZR_CHILD_ROLE(get_item) {
  Bound b(args.at(0));
  std::string got = b.Get(args.at(1));
  return WriteFile(args.at(2), got) ? 0 : 1;
}

TEST(Items, AnItemPutInOneProcessIsFetchedInAnother) {
  std::string host = UniqueName("greet");
  Bound mine(host);
  ASSERT_EQ(mine.Put("Greeting", "abc"), SM_OK);
  EXPECT_EQ(SessionValue(host, "svc", "greeting"), "Q1MwTAMAAABhYmM=");
  EXPECT_EQ(SessionValue(host, "svc", "greeting_length"), "16");

  std::string out = FreshDirectory("greet") + Sep() + "got";
  Child reader = Child::Start("get_item", {host, "GREETING", out});
  ASSERT_EQ(reader.Wait(), 0);
  EXPECT_EQ(ReadFile(out), "abc");
}

TEST(Items, NamesAreNormalisedBeforeUse) {
  std::string host = UniqueName("names");
  Bound b(host);
  ASSERT_EQ(b.Put("", "empty name"), SM_OK);
  EXPECT_EQ(b.Get("LastSelected"), "empty name");
  ASSERT_EQ(b.Put("Key=One", "v1"), SM_OK);
  EXPECT_EQ(b.Get("kEY@oNE"), "v1");
  EXPECT_EQ(b.Get("key=one"), "v1");
  // A double-byte character's second byte in A-Z is lower-cased too.
  ASSERT_EQ(b.Put("\xB0\x41x", "dbcs"), SM_OK);
  EXPECT_EQ(b.Get("\xB0\x61X"), "dbcs");
  // Names that would be the library's own keys stay apart from them.
  ASSERT_EQ(b.Put("linkcount", "not a count"), SM_OK);
  ASSERT_EQ(b.Put("key@one_length", "not a length"), SM_OK);
  EXPECT_EQ(SessionValue(host, "svc", "linkcount"), "1");
  EXPECT_EQ(b.Get("key=one"), "v1");
  EXPECT_EQ(b.Get("linkcount"), "not a count");
}

TEST(Items, EmptyNegativeReplacedAndMissingItems) {
  std::string host = UniqueName("edge");
  Bound b(host);
  ASSERT_EQ(b.Put("zero", ""), SM_OK);
  EXPECT_EQ(SessionValue(host, "svc", "zero"), "Q1MwTAAAAAA=");
  EXPECT_EQ(b.Get("zero"), NoData());
  EXPECT_EQ(b.Get("never stored"), NoData());
  ASSERT_EQ(b.Put("twice", "first"), SM_OK);
  ASSERT_EQ(b.Put("twice", "second"), SM_OK);
  EXPECT_EQ(b.Get("twice"), "second");
  // A negative length is refused, and the item stored before stays.
  ASSERT_EQ(b.Put("negative", "hello"), SM_OK);
  for (int32_t length : {-1, -7, INT32_MIN}) {
    std::snprintf(b.h.item_name, sizeof b.h.item_name, "negative");
    DataBuffer neg{length,
                   reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
    ov_sm_tcp_putdata(&b.h, &neg);
    EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT) << length;
    EXPECT_EQ(b.Get("negative"), "hello") << length;
  }
  ov_sm_MemFree(nullptr);
}

TEST(Items, BadArgumentsAreRefusedAndClearOut) {
  std::string host = UniqueName("bad");
  Bound b(host);
  std::strcpy(b.h.item_name, "x");
  ov_sm_tcp_putdata(&b.h, nullptr);
  EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT);
  ov_sm_tcp_getdata(&b.h, nullptr);
  EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT);
  DataBuffer null_bytes{4, nullptr};
  ov_sm_tcp_putdata(&b.h, &null_bytes);
  EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT);

  // A name field without a terminator is never read past.
  std::memset(b.h.item_name, 'a', sizeof b.h.item_name);
  DataBuffer out{7, reinterpret_cast<unsigned char*>(&out)};
  ov_sm_tcp_getdata(&b.h, &out);
  EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT);
  // A failed get leaves out as (0, null), whatever the reason.
  EXPECT_EQ(out.length, 0);
  EXPECT_EQ(out.bytes, nullptr);
  DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("a"))};
  ov_sm_tcp_putdata(&b.h, &in);
  EXPECT_EQ(b.h.status, SM_BAD_ARGUMENT);

  SmHandle unbound{};
  out = DataBuffer{7, reinterpret_cast<unsigned char*>(&out)};
  ov_sm_tcp_getdata(&unbound, &out);
  EXPECT_EQ(unbound.status, SM_BAD_ARGUMENT);
  EXPECT_EQ(out.length, 0);
  EXPECT_EQ(out.bytes, nullptr);
}

TEST(Items, AStoredTextThatDoesNotDecodeIsNoData) {
  std::string host = UniqueName("damaged");
  Bound b(host);
  ASSERT_EQ(b.Put("item", "abc"), SM_OK);
  std::string file = SessionFilePath(SessionId(host, "svc"));
  std::string text = ReadFile(file);
  size_t at = text.find("Q1MwTAMAAABhYmM=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "Q1MwTAMAAABhY*M=");
  ASSERT_TRUE(WriteFile(file, text));
  EXPECT_EQ(b.Get("item"), NoData());
}

TEST(Items, AHostWhoseLockCannotBeMadeIsNotConnected) {
  // No lock can carry a 300-character name.
  std::string host(300, 'h');
  Bound b(host);
  EXPECT_EQ(b.h.status, SM_OK);
  EXPECT_EQ(b.Put("x", "y"), SM_NOT_CONNECTED);
  EXPECT_EQ(
      b.Get("x"),
      std::string("<").append(std::to_string(SM_NOT_CONNECTED)).append(">"));
}

TEST(Items, LargeAndBinaryItemsRoundTrip) {
  std::string host = UniqueName("large");
  Bound b(host);
  std::mt19937 rng(1);
  std::string bytes(kLargeItem, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng() % 7 == 0 ? 0xFF : rng());
  ASSERT_EQ(b.Put("large", bytes), SM_OK);
  std::string out = FreshDirectory("large") + Sep() + "got";
  Child reader = Child::Start("get_item", {host, "large", out});
  ASSERT_EQ(reader.Wait(120000), 0);
  EXPECT_TRUE(ReadFile(out) == bytes);
}

// Puts SeededBytes(size, seed) under the name and answers the status.
ZR_CHILD_ROLE(put_seeded) {
  Bound b(args.at(0));
  const std::string bytes = SeededBytes(
      std::strtoul(args.at(2).c_str(), nullptr, 10),
      static_cast<uint32_t>(std::strtoul(args.at(3).c_str(), nullptr, 10)));
  return b.Put(args.at(1), bytes) == SM_OK ? 0 : 1;
}

// The session file with what differs between runs masked: the session's
// tag and the host's name; the epoch of the holders' record is left out
// (only a target that keeps that record writes it).
std::string MaskedSessionFile(const std::string& host) {
  std::string text = ReadFile(SessionFilePath(SessionId(host, "svc")));
  const size_t holders = text.find("\nholders=");
  if (holders != std::string::npos) {
    const size_t end = text.find('\n', holders + 1);
    if (end != std::string::npos) text.erase(holders + 1, end - holders);
  }
  for (const char* key : {"\ntag=", "\nserver="}) {
    const size_t at = text.find(key);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(key);
    const size_t to = text.find('\r', from);
    if (to == std::string::npos) continue;
    text.replace(from, to - from, "*");
  }
  return text;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(Items, ItemsOfEverySizeGoAcrossProcessesIntoTheSameFileOnBothTargets) {
  // The same steps on both targets: items of 32 KiB, 64 KiB and 1 MiB put
  // by one process and got by another, each way, then replaced. The file
  // they leave (tag and host masked) is the Linux build's byte for byte:
  // its size and digest below were taken from that build.
  const std::string host = UniqueName("sizes");
  Bound mine(host);
  ASSERT_EQ(mine.Put("small", "abc"), SM_OK);
  const std::string out = FreshDirectory("sizes") + Sep() + "got";
  uint32_t seed = 1;
  for (size_t size : {size_t{32} << 10, size_t{64} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string name = "item" + std::to_string(size);
    Child putter = Child::Start(
        "put_seeded", {host, name, std::to_string(size), std::to_string(seed)});
    ASSERT_EQ(putter.Wait(120000), 0);
    EXPECT_TRUE(mine.Get(name) == SeededBytes(size, seed));
    ++seed;
    const std::string replaced = SeededBytes(size, seed);
    ASSERT_EQ(mine.Put(name, replaced), SM_OK);
    Child getter = Child::Start("get_item", {host, name, out});
    ASSERT_EQ(getter.Wait(120000), 0);
    EXPECT_TRUE(ReadFile(out) == replaced);
    ++seed;
  }
  EXPECT_EQ(mine.Get("small"), "abc");
  const std::string file = MaskedSessionFile(host);
  EXPECT_EQ(file.size(), 2209165u);
  EXPECT_EQ(Fnv1a(file), 0x0210b54242680e07ull) << std::hex << Fnv1a(file);
}

// Puts its own items, each several times, then signals.
ZR_CHILD_ROLE(put_many) {
  Bound b(args.at(0));
  int rounds = std::atoi(args.at(2).c_str());
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 5; ++i) {
      std::string name = args.at(1) + "-" + std::to_string(i);
      if (b.Put(name, name + ":" + std::to_string(r)) != SM_OK) return 1;
    }
  }
  return 0;
}

TEST(Items, PutsFromManyProcessesAtOnceLoseNothing) {
  std::string host = UniqueName("lost");
  Bound keep(host);  // holds the session across the children
  const int kWriters = 6;
  const std::string rounds = "8";
  std::vector<Child> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Child::Start(
        "put_many",
        {host, std::string("w").append(std::to_string(w)), rounds}));
  }
  for (auto& w : writers) ASSERT_EQ(w.Wait(120000), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < 5; ++i) {
      std::string name = std::string("w")
                             .append(std::to_string(w))
                             .append("-")
                             .append(std::to_string(i));
      EXPECT_EQ(keep.Get(name), name + ":7");
    }
  }
}

// Replaces one item, alternating two values of different lengths, until
// told to stop.
ZR_CHILD_ROLE(flip_item) {
  Bound b(args.at(0));
  const std::string a(300, 'a');
  const std::string z(1700, 'z');
  for (int i = 0; !FileExists(args.at(1)); ++i) {
    if (b.Put("flip", i % 2 ? a : z) != SM_OK) return 1;
  }
  return 0;
}

TEST(Items, AGetBesideAPutSeesTheOldItemOrTheNewWhole) {
  std::string host = UniqueName("torn");
  Bound reader(host);
  ASSERT_EQ(reader.Put("flip", std::string(300, 'a')), SM_OK);
  std::string stop = FreshDirectory("torn") + Sep() + "stop";
  Child writer = Child::Start("flip_item", {host, stop});
  const std::string a(300, 'a');
  const std::string z(1700, 'z');
  int torn = 0;
  int seen_z = 0;
  long long end = MonotonicMs() + 1500LL * TimeoutMultiplier();
  int gets = 0;
  while (MonotonicMs() < end || (seen_z == 0 && gets < 100000)) {
    std::string got = reader.Get("flip");
    ++gets;
    if (got == z) {
      ++seen_z;
    } else if (got != a) {
      ++torn;
    }
  }
  WriteFile(stop, "1");
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(torn, 0) << "of " << gets << " gets";
  EXPECT_GT(seen_z, 0) << "the writer never got in";
}

// Puts one item once.
ZR_CHILD_ROLE(put_item) {
  Bound b(args.at(0));
  return b.Put(args.at(1), args.at(2)) == SM_OK ? 0 : 1;
}

TEST(Items, RepeatedGetsSeeAnotherProcessesReplacement) {
  // Same length, other bytes: whatever a get keeps between calls must
  // still answer the new item.
  std::string host = UniqueName("replace");
  Bound mine(host);
  ASSERT_EQ(mine.Put("item", "first-value"), SM_OK);
  EXPECT_EQ(mine.Get("item"), "first-value");
  EXPECT_EQ(mine.Get("item"), "first-value");
  ASSERT_EQ(Child::Start("put_item", {host, "item", "other-value"}).Wait(), 0);
  EXPECT_EQ(mine.Get("item"), "other-value");
  EXPECT_EQ(mine.Get("ITEM"), "other-value");
}

// Comes and goes on two services of the host, putting an item each time.
ZR_CHILD_ROLE(come_and_go) {
  for (int i = 0; i < std::atoi(args.at(1).c_str()); ++i) {
    Bound other(args.at(0), "other");
    Bound same(args.at(0), "svc");
    if (same.Put("from child", std::to_string(i)) != SM_OK) return 1;
    if (same.Get("from parent") != "parent") return 2;
  }
  return 0;
}

TEST(Items, AHeldSessionStaysRightWhileOthersComeAndGo) {
  // The server file is rewritten by every other binding here; a handle that
  // holds its link must keep reading and writing the live session.
  std::string host = UniqueName("comego");
  Bound mine(host);
  ASSERT_EQ(mine.Put("from parent", "parent"), SM_OK);
  Child child = Child::Start("come_and_go", {host, "20"});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(mine.Get("from child"), "19");
  EXPECT_EQ(SessionId(host, "other"), "0");
  // Once let go and bound again, the new session is found.
  std::string old_id = SessionId(host, "svc");
  ov_sm_tcp_delete(&mine.h);
  EXPECT_TRUE(HostFilesGone(host));
  ov_sm_tcp_create(&mine.h, host.c_str(), "svc");
  EXPECT_EQ(mine.Get("from child"), NoData());
  ASSERT_EQ(mine.Put("again", "x"), SM_OK);
  EXPECT_EQ(SessionValue(host, "svc", "again_length"), "12");
}

#if !defined(_WIN32)
TEST(Items, APutIsOkOnlyWhenItsItemCanBeReadBack) {
  // A directory where the server file belongs: no session id can be made,
  // so nothing is claimed stored and no session file is left behind.
  std::string host = UniqueName("svrdir");
  std::string server = ServerFilePath(host);
  ASSERT_EQ(std::system(("mkdir -p '" + server + "'").c_str()), 0);
  auto count_svc = [] {
    size_t n = 0;
    if (DIR* d = opendir(SessionDir().c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".svc") == 0) {
          ++n;
        }
      }
      closedir(d);
    }
    return n;
  };
  size_t svc_before = 0;
  size_t svc_after = 0;
  svc_before = count_svc();
  {
    Bound b(host);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(b.Put("x", "data"), SM_NOT_CONNECTED);
      EXPECT_EQ(b.Get("x"), "<" + std::to_string(SM_NOT_CONNECTED) + ">");
    }
    svc_after = count_svc();
    // Once the way is clear, the binding connects and stores.
    ASSERT_EQ(std::system(("rmdir '" + server + "'").c_str()), 0);
    EXPECT_EQ(b.Put("x", "data"), SM_OK);
    EXPECT_EQ(b.Get("x"), "data");
  }
  EXPECT_EQ(svc_after, svc_before);
}
#endif

TEST(Items, ACopiedRecordIsSafeAgainstADeleteOnAnotherThread) {
  std::string host = UniqueName("copy");
  for (int round = 0; round < 10; ++round) {
    SmHandle h{};
    ov_sm_tcp_create(&h, host.c_str(), "svc");
    std::strcpy(h.item_name, "x");
    DataBuffer in{1, reinterpret_cast<unsigned char*>(const_cast<char*>("v"))};
    ov_sm_tcp_putdata(&h, &in);
    ASSERT_EQ(h.status, SM_OK);
    SmHandle copy = h;
    int wrong = 0;
    std::thread user([&copy, &wrong] {
      for (int i = 0; i < 100; ++i) {
        DataBuffer out{};
        ov_sm_tcp_getdata(&copy, &out);
        if (copy.status == SM_OK) {
          if (out.length != 1 || out.bytes[0] != 'v') ++wrong;
          ov_sm_MemFree(out.bytes);
        } else if (copy.status != SM_BAD_ARGUMENT || out.bytes != nullptr) {
          ++wrong;
        }
      }
    });
    ov_sm_tcp_delete(&h);
    user.join();
    EXPECT_EQ(wrong, 0);
    DataBuffer out{};
    ov_sm_tcp_getdata(&copy, &out);
    EXPECT_EQ(copy.status, SM_BAD_ARGUMENT);
  }
  EXPECT_TRUE(HostFilesGone(host));
}

}  // namespace
}  // namespace zaridere::test
