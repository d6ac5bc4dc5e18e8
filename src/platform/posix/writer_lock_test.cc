// SPDX-License-Identifier: MIT
// The writer lock of a folder's files across real processes, the removal of
// the temporary files killed writers leave, and the records of versions.
#include "platform/posix/writer_lock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "support/child.h"
#include "support/signals.h"

namespace zaridere::platform::writer_lock {
namespace {

using test::AwaitSignal;
using test::Child;
using test::FreshDirectory;
using test::Signal;

constexpr int kLongWaitMs = 20000;

// args: folder, file name, how the holder ends, tag. Takes the lock of the
// file and says "<tag>.held"; then "lets-go" gives it up on the signal
// "<tag>.let-go" and says "<tag>.released", "stops" stops, and "stays" holds
// it until killed.
ZR_CHILD_ROLE(writer_lock_hold) {
  const std::string& dir = args.at(0);
  const std::string& how = args.at(2);
  const std::string& tag = args.at(3);
  WriterLocks locks;
  WriterLocks::Held held;
  if (locks.Acquire(dir, HashName(args.at(1)), kLongWaitMs, &held, true) !=
      kErrorSuccess) {
    return 3;
  }
  Signal(dir, tag + ".held");
  if (how == "stops") raise(SIGSTOP);
  if (how == "lets-go") {
    if (!AwaitSignal(dir, tag + ".let-go")) return 4;
    held.Release();
    Signal(dir, tag + ".released");
  }
  for (;;) pause();
}

// A lock held in another process keeps this one's writers of that file out
// (only of that file) until its holder lets go or dies; one that stops
// while it holds the lock makes the wait run out.
TEST(WriterLockTest, ALockExcludesAnotherProcessUntilItsHolderLetsGoOrDies) {
  for (const char* how : {"lets-go", "stays", "stops"}) {
    SCOPED_TRACE(how);
    const std::string dir = FreshDirectory("writer-lock");
    Child holder = Child::Start("writer_lock_hold", {dir, "s.svc", how, "s"});
    ASSERT_TRUE(AwaitSignal(dir, "s.held"));
    WriterLocks locks;
    {
      WriterLocks::Held other;
      EXPECT_EQ(
          locks.Acquire(dir, HashName("t.svc"), kLongWaitMs, &other, true),
          kErrorSuccess);
    }
    WriterLocks::Held held;
    EXPECT_EQ(locks.Acquire(dir, HashName("s.svc"), 100, &held, true),
              kWaitTimeout);
    if (std::string(how) == "lets-go") {
      Signal(dir, "s.let-go");
      ASSERT_TRUE(AwaitSignal(dir, "s.released"));
    } else {
      holder.Kill();
    }
    EXPECT_EQ(locks.Acquire(dir, HashName("s.svc"), kLongWaitMs, &held, true),
              kErrorSuccess);
  }
}

std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).find("zrtmp") != std::string::npos) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary files that killed writers left go with the first open of the
// folder's lock file in a process, unless a live writer holds their lock.
TEST(WriterLockTest, LeftoversGoOnlyWhenTheirLockIsFree) {
  const std::string dir = FreshDirectory("writer-leftovers");
  const std::string held_name = "held.svc";
  // Names past what one file name holds get a temporary name of their hash.
  const std::string long_name(250, 'l');
  Child holder =
      Child::Start("writer_lock_hold", {dir, held_name, "stays", "short"});
  Child long_holder =
      Child::Start("writer_lock_hold", {dir, long_name, "stays", "long"});
  ASSERT_TRUE(AwaitSignal(dir, "short.held"));
  ASSERT_TRUE(AwaitSignal(dir, "long.held"));
  // Planted once the holders have their locks: their own first open of the
  // lock file cleared the folder already. The earlier names carried no
  // inode.
  std::vector<std::string> kept;
  std::vector<std::string> gone;
  for (const std::string& name : {held_name, long_name, std::string("gone")}) {
    std::vector<std::string>& list = name == "gone" ? gone : kept;
    list.push_back(TempName(name, HashName(name), 0x12ab));
    if (name.size() < 200) list.push_back("." + name + ".zrtmp");
  }
  gone.push_back(TempName(std::string(250, 'g'), HashName("x"), 0x12ab));
  for (const auto& list : {kept, gone}) {
    for (const std::string& name : list) {
      ASSERT_TRUE(test::WriteFile(dir + "/" + name, "partial")) << name;
    }
  }
  ASSERT_TRUE(test::WriteFile(dir + "/.keep.svc", "not ours"));
  std::sort(kept.begin(), kept.end());

  WriterLocks locks;
  uint32_t error = kErrorSuccess;
  ASSERT_NE(locks.Open(dir, &error), nullptr);
  EXPECT_EQ(TemporaryFiles(dir), kept);
  EXPECT_TRUE(PathExists((dir + "/.keep.svc").c_str()));

  holder.Kill();
  long_holder.Kill();
  WriterLocks next;
  ASSERT_NE(next.Open(dir, &error), nullptr);
  EXPECT_EQ(TemporaryFiles(dir), std::vector<std::string>());
}

// A record vouches for the one version of the one name it was written for;
// torn, foreign, zeroed or missing bytes vouch for nothing.
TEST(WriterLockTest, ARecordVouchesOnlyForItsNameAndVersion) {
  const uint64_t hash = HashName("r.svc");
  const Identity id{11, 22, 33, 44000000055, 66000000077};
  const Identity later{11, 23, 33, 44000000056, 66000000078};
  auto encoded = [](uint64_t name_hash, const Identity& version) {
    Record r;
    r.name_hash = name_hash;
    r.generation = static_cast<uint64_t>(version.mtime_ns);
    r.id = version;
    std::string bytes(kRecordBytes, '\0');
    EncodeRecord(r, reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
  };
  Record decoded;
  const std::string valid = encoded(hash, id);
  ASSERT_TRUE(DecodeRecord(reinterpret_cast<const unsigned char*>(valid.data()),
                           &decoded));
  EXPECT_EQ(decoded.name_hash, hash);
  EXPECT_EQ(decoded.generation, 44000000055u);
  EXPECT_TRUE(snapshot_cache::Same(decoded.id, id));

  const std::string dir = FreshDirectory("writer-records");
  WriterLocks locks;
  uint32_t error = kErrorSuccess;
  std::shared_ptr<LockFile> file = locks.Open(dir, &error);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(locks.MadeByOurWriter(dir, hash, id)) << "no record yet";
  auto write = [&](const std::string& bytes) {
    unsigned char raw[kRecordBytes];
    std::copy(bytes.begin(), bytes.end(), raw);
    WriteRecordBytes(*file, hash, raw);
  };
  write(valid);
  EXPECT_TRUE(locks.MadeByOurWriter(dir, hash, id));
  EXPECT_FALSE(locks.MadeByOurWriter(dir, hash, later));
  // Another name of the same slot sees the record and is not vouched for.
  EXPECT_FALSE(locks.MadeByOurWriter(dir, hash + kRecordSlots, id));

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string next = encoded(hash, later);
  const Case cases[] = {
      // This name's mark and hash beside another name's version of the
      // same slot, as a read amid two writes sees them.
      {"torn",
       next.substr(0, 16) + encoded(hash + kRecordSlots, id).substr(16)},
      {"foreign", encoded(hash + kRecordSlots, id)},
      {"zeroed", std::string(kRecordBytes, '\0')},
      {"damaged", valid.substr(0, 33) + '\x7f' + valid.substr(34)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.bytes);
    EXPECT_FALSE(locks.MadeByOurWriter(dir, hash, id));
    EXPECT_FALSE(locks.MadeByOurWriter(dir, hash, later));
  }
}

}  // namespace
}  // namespace zaridere::platform::writer_lock
