// SPDX-License-Identifier: MIT
// Lock files are input from outside like every other file of ours: what
// stands in them can neither crash a process nor make it deliver a wrong
// value. Sixteen processes put and get while their lock files are
// truncated, zeroed and overwritten under them; and a folder restored from
// a byte copy taken while one process held a lock and another waited for
// it serves the processes that come after.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability/worker.h"
#include "support/child.h"
#include "support/outside_lock.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "zaridere/zaridere.h"

namespace zaridere::reliability {
namespace {

using test::Child;
using test::FreshDirectory;
using test::Signal;

constexpr int kDamagedProcesses = 16;
constexpr int kDamagedHosts = 4;
// Long enough for thousands of damages under hundreds of calls each.
constexpr int kDamageMs = 3000;

// A world of its own for the processes of one test (its children take it
// as theirs): the files damaged or restored there are no other test's.
struct World {
  std::string run;
  std::string config;

  static World Make(const std::string& tag) {
    std::string root = FreshDirectory(tag);
    World w{root + "/run", root + "/config"};
    mkdir(w.run.c_str(), 0700);
    mkdir(w.config.c_str(), 0700);
    return w;
  }
  // The base folder, as the library names it in this world.
  std::string Base() const { return run + "/vuvezored"; }
};

void EnterWorld(const std::string& run, const std::string& config) {
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

// Every lock file of the world: the writers' lock files (".zaridere.lock",
// in the session folder and the registry's), the holders' record
// ("holders.lck") and every file of the lock folder. Found afresh at each
// call, as files come and go.
std::vector<std::string> LockFiles(const World& w) {
  std::vector<std::string> found;
  namespace fs = std::filesystem;
  for (const std::string& top : {w.Base(), w.config}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(top, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
      const fs::path& p = it->path();
      if (p.filename() == ".zaridere.lock" || p.filename() == "holders.lck" ||
          p.parent_path() == fs::path(w.Base()) / "locks") {
        found.push_back(p.string());
      }
    }
  }
  return found;
}

// One damage to one file: truncated to nothing or to an odd size, or a
// range zeroed or overwritten with random bytes in place. Ranges start at
// the beginning, at the last 64 KiB or anywhere: a uniform choice alone
// would seldom reach the ends of a file of megabytes.
void Damage(const std::string& path, std::mt19937& rng) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    const off_t size = st.st_size;
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      if (ftruncate(fd, 0) != 0) std::perror("ftruncate");
    } else if (kind == 1) {
      off_t odd =
          static_cast<off_t>(rng() % static_cast<uint64_t>(size + 8192));
      if (ftruncate(fd, odd | 1) != 0) std::perror("ftruncate");
    } else {
      off_t at = 0;
      switch (rng() % 3) {
        case 0:
          break;
        case 1:
          at = size > 65536 ? size - 65536 : 0;
          break;
        default:
          at = size > 0
                   ? static_cast<off_t>(rng() % static_cast<uint64_t>(size))
                   : 0;
      }
      size_t length = size > at ? static_cast<size_t>(size - at) : 4096;
      length = std::min<size_t>(length, 65536);
      std::string bytes(length, '\0');
      if (kind == 3) {
        for (char& c : bytes) c = static_cast<char>(rng());
      }
      if (pwrite(fd, bytes.data(), bytes.size(), at) < 0) std::perror("pwrite");
    }
  }
  close(fd);
}

// What a damaged process expects of one of its items.
struct Expected {
  bool known = false;        // the last put answered SM_OK, nothing said since
  uint64_t seq = 0;          // the item's seq then
  std::set<uint64_t> maybe;  // later puts that answered a failure
};

// One process under damage: args are the world (run and config folders),
// the host, its number and the signal folder. It binds, puts and gets its
// own items (three, in turn) and now and then binds a second record of
// the session, reads through it and lets it go. Every delivered item must
// be one of its own, whole, and the last one put (or one whose put
// answered a failure after it); an item whose put answered SM_OK may only
// be missing once a call said the session went (SM_NOT_CONNECTED). Once
// <dir>/stop appears it must still put and get, then lets go. It writes
// its figures to <dir>/out-<n>; its exit code is 0 when nothing was wrong.
ZR_CHILD_ROLE(damaged_worker) {
  EnterWorld(args.at(0), args.at(1));
  const std::string& host = args.at(2);
  const std::string& n = args.at(3);
  const std::string& dir = args.at(4);
  const std::string service = "svc";
  std::mt19937 rng(static_cast<uint32_t>(std::stoul(n) * 7919 + 1));
  uint64_t last_seq = 0;
  Expected expected[3];
  uint64_t puts_ok = 0, gets_ok = 0, not_connected = 0, refused = 0;
  uint64_t binds_failed = 0;
  std::string wrong;
  auto item_name = [&](int k) { return "w" + n + "-" + std::to_string(k); };
  auto forget = [&] {
    ++not_connected;
    for (Expected& e : expected) e = Expected{};
  };
  auto put = [&](SmHandle* h, int k) {
    const std::string name = item_name(k);
    const uint64_t seq = ++last_seq;
    std::string v = MakeItem(host, service, name, seq, 64 + rng() % 2000);
    std::snprintf(h->item_name, sizeof h->item_name, "%s", name.c_str());
    DataBuffer in{static_cast<int32_t>(v.size()),
                  reinterpret_cast<unsigned char*>(v.data())};
    ov_sm_tcp_putdata(h, &in);
    if (h->status == SM_OK) {
      ++puts_ok;
      expected[k] = Expected{true, seq, {}};
    } else if (h->status == SM_NOT_CONNECTED) {
      forget();
    } else {
      ++refused;
      expected[k].maybe.insert(seq);
    }
    return h->status;
  };
  // Answers the get's status; a wrong answer is noted in `wrong`.
  auto get = [&](SmHandle* h, int k) {
    const std::string name = item_name(k);
    std::snprintf(h->item_name, sizeof h->item_name, "%s", name.c_str());
    DataBuffer out{};
    ov_sm_tcp_getdata(h, &out);
    Expected& e = expected[k];
    const uint32_t status = h->status;
    if (status == SM_OK) {
      ++gets_ok;
      std::string bytes(reinterpret_cast<char*>(out.bytes),
                        static_cast<size_t>(out.length));
      uint64_t seq = 0;
      int check = CheckItem(bytes, host, service, name, &seq);
      if (check != 0) {
        wrong = name + (check == 1 ? ": torn" : ": another's item");
      } else if (e.known && seq != e.seq && e.maybe.count(seq) == 0) {
        wrong = name + ": seq " + std::to_string(seq) + ", not " +
                std::to_string(e.seq);
      } else if (!e.known && (seq > last_seq)) {
        wrong = name + ": seq " + std::to_string(seq) + " never put";
      }
      e = Expected{true, seq, {}};
    } else if (status == SM_NOT_CONNECTED) {
      forget();
    } else if (status == SM_NO_DATA) {
      if (e.known) {
        wrong = name + ": gone after a put answered SM_OK (seq " +
                std::to_string(e.seq) + ")";
      }
    } else {
      wrong = name + ": get answered " + std::to_string(status);
    }
    ov_sm_MemFree(out.bytes);
    return status;
  };

  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), service.c_str());
  if (h.status != SM_OK) return 10;
  if (put(&h, 0) != SM_OK || get(&h, 0) != SM_OK || !wrong.empty()) return 11;
  Signal(dir, "ready-" + n);
  for (int round = 1; wrong.empty(); ++round) {
    if (round % 16 == 0 && test::FileExists(dir + "/stop")) break;
    const int k = round % 3;
    put(&h, k);
    get(&h, k);
    if (round % 8 == 0) {
      SmHandle second{};
      ov_sm_tcp_create(&second, host.c_str(), service.c_str());
      if (second.status == SM_OK) {
        get(&second, (k + 1) % 3);
        ov_sm_tcp_delete(&second);
      } else {
        ++binds_failed;
      }
    }
  }
  // Damage or not, a put and a get work afterwards: once told that the
  // session went, the next call connects again.
  bool recovered = false;
  for (int attempt = 0; attempt < 3 && !recovered && wrong.empty(); ++attempt) {
    recovered = put(&h, 0) == SM_OK && get(&h, 0) == SM_OK;
  }
  Signal(dir, "out-" + n,
         std::to_string(puts_ok) + " puts ok, " + std::to_string(gets_ok) +
             " gets ok, " + std::to_string(not_connected) + " not connected, " +
             std::to_string(refused) + " puts refused, " +
             std::to_string(binds_failed) + " binds failed" +
             (wrong.empty() ? "" : "; wrong: " + wrong));
  ov_sm_tcp_delete(&h);
  if (!wrong.empty()) return 1;
  return recovered ? 0 : 2;
}

TEST(Damage, LockFilesTruncatedZeroedAndOverwrittenUnderLoadHarmNoProcess) {
  const World w = World::Make("damage");
  const std::string dir = FreshDirectory("damage-signals");
  std::vector<Child> children;
  for (int i = 0; i < kDamagedProcesses; ++i) {
    children.push_back(Child::Start(
        "damaged_worker",
        {w.run, w.config, "damaged" + std::to_string(i % kDamagedHosts),
         std::to_string(i), dir}));
  }
  for (int i = 0; i < kDamagedProcesses; ++i) {
    ASSERT_TRUE(test::AwaitSignal(dir, "ready-" + std::to_string(i), 60000))
        << "process " << i << " ended with " << children[i].Wait(1);
  }
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  int damages = 0;
  std::set<std::string> damaged;
  const long long end = test::MonotonicMs() + kDamageMs;
  while (test::MonotonicMs() < end) {
    for (const std::string& path : LockFiles(w)) {
      Damage(path, rng);
      damaged.insert(path);
      ++damages;
    }
    test::SleepMs(1);
  }
  Signal(dir, "stop");
  std::printf("%d damages to %zu lock files (seed %u)\n", damages,
              damaged.size(), seed);
  for (int i = 0; i < kDamagedProcesses; ++i) {
    const std::string n = std::to_string(i);
    const int code = children[i].Wait(60000);
    const std::string figures = test::ReadFile(dir + "/out-" + n);
    std::printf("process %d: %s\n", i, figures.c_str());
    // 128 + n: ended by signal n; -1: still running after a minute.
    EXPECT_EQ(code, 0) << "process " << i << ": " << figures;
  }
  EXPECT_GT(damaged.size(), 0u);
}

// Binds host args[2] of the world args[0], args[1], puts an item, tells
// <args[3]>/kept, and on <args[3]>/leave reads it back and lets go.
ZR_CHILD_ROLE(restore_keeper) {
  EnterWorld(args.at(0), args.at(1));
  const std::string& dir = args.at(3);
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(2).c_str(), "svc");
  if (h.status != SM_OK) return 10;
  std::snprintf(h.item_name, sizeof h.item_name, "kept");
  const std::string v = "kept through the restore";
  DataBuffer in{static_cast<int32_t>(v.size()),
                reinterpret_cast<unsigned char*>(const_cast<char*>(v.data()))};
  ov_sm_tcp_putdata(&h, &in);
  if (h.status != SM_OK) return 11;
  Signal(dir, "kept");
  if (!test::AwaitSignal(dir, "leave", 120000)) return 12;
  DataBuffer out{};
  ov_sm_tcp_getdata(&h, &out);
  const bool same =
      h.status == SM_OK && std::string(reinterpret_cast<char*>(out.bytes),
                                       static_cast<size_t>(out.length)) == v;
  ov_sm_MemFree(out.bytes);
  if (!same) return 13;
  ov_sm_tcp_delete(&h);
  return h.status == SM_OK ? 0 : 14;
}

// Holds the host lock of the lock file args[0] from outside the library
// (its count byte, as a holder does), tells <args[1]>/held and waits to be
// killed.
ZR_CHILD_ROLE(restore_lock_holder) {
  const int fd = test::HoldCountFromOutside(args.at(0));
  if (fd < 0) return -fd;
  Signal(args.at(1), "held");
  for (;;) pause();
}

// Tells <args[3]>/binding, then binds host args[2] of the world args[0],
// args[1] (and waits there while its lock is held).
ZR_CHILD_ROLE(restore_waiter) {
  EnterWorld(args.at(0), args.at(1));
  Signal(args.at(3), "binding");
  SmHandle h{};
  ov_sm_tcp_create(&h, args.at(2).c_str(), "svc");
  for (;;) pause();
}

// A process after the restore: binds the restored host args[2] and reads
// the kept item, puts and gets one of its own, and does the same on a host
// of its own (args[3]), twice over. 0 when every call answered as it
// should.
ZR_CHILD_ROLE(restore_newcomer) {
  EnterWorld(args.at(0), args.at(1));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& host : {args.at(2), args.at(3)}) {
      SmHandle h{};
      ov_sm_tcp_create(&h, host.c_str(), "svc");
      if (h.status != SM_OK) return 10;
      if (host == args.at(2)) {
        std::snprintf(h.item_name, sizeof h.item_name, "kept");
        DataBuffer out{};
        ov_sm_tcp_getdata(&h, &out);
        const bool kept =
            h.status == SM_OK && std::string(reinterpret_cast<char*>(out.bytes),
                                             static_cast<size_t>(out.length)) ==
                                     "kept through the restore";
        ov_sm_MemFree(out.bytes);
        if (!kept) return 11;
      }
      const std::string v = args.at(3) + "-" + std::to_string(round);
      std::snprintf(h.item_name, sizeof h.item_name, "%s", args.at(3).c_str());
      DataBuffer in{
          static_cast<int32_t>(v.size()),
          reinterpret_cast<unsigned char*>(const_cast<char*>(v.data()))};
      ov_sm_tcp_putdata(&h, &in);
      if (h.status != SM_OK) return 12;
      DataBuffer out{};
      ov_sm_tcp_getdata(&h, &out);
      const bool same = h.status == SM_OK &&
                        std::string(reinterpret_cast<char*>(out.bytes),
                                    static_cast<size_t>(out.length)) == v;
      ov_sm_MemFree(out.bytes);
      if (!same) return 13;
      ov_sm_tcp_delete(&h);
      if (h.status != SM_OK) return 14;
    }
  }
  return 0;
}

TEST(Damage, AFolderRestoredFromACopyTakenDuringALockWaitServesNewProcesses) {
  const World w = World::Make("restore");
  const std::string dir = FreshDirectory("restore-signals");
  const std::string host = "restored";
  // A process that stays throughout, so that the restore lands under a
  // live session and its open lock files.
  Child keeper = Child::Start("restore_keeper", {w.run, w.config, host, dir});
  ASSERT_TRUE(test::AwaitSignal(dir, "kept"))
      << "ended with " << keeper.Wait(1);
  // One process holds the host's lock while another waits for it.
  Child holder =
      Child::Start("restore_lock_holder", {w.Base() + "/locks/" + host, dir});
  ASSERT_TRUE(test::AwaitSignal(dir, "held"))
      << "ended with " << holder.Wait(1);
  Child waiter = Child::Start("restore_waiter", {w.run, w.config, host, dir});
  ASSERT_TRUE(test::AwaitSignal(dir, "binding"));
  // Well inside its wait, which lasts seconds.
  test::SleepMs(300);

  // The copy: every lock file, byte for byte, as `cp -a` reads it.
  std::map<std::string, std::string> copy;
  for (const std::string& path : LockFiles(w)) {
    if (path.find("holders.lck") == std::string::npos) {
      copy[path] = test::ReadFile(path);
    }
  }
  ASSERT_EQ(copy.count(w.Base() + "/locks/" + host), 1u);
  waiter.Kill();
  holder.Kill();
  // The restore: the copy written back over the folder, as `cp -a` writes
  // it over files that are there.
  for (const auto& [path, bytes] : copy) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()))
        << path;
    close(fd);
  }

  std::vector<Child> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(
        Child::Start("restore_newcomer",
                     {w.run, w.config, host, "newcomer" + std::to_string(i)}));
  }
  for (int i = 0; i < 2; ++i) {
    // 128 + n: ended by signal n; -1: still running after a minute.
    EXPECT_EQ(newcomers[i].Wait(60000), 0) << "newcomer " << i;
  }
  Signal(dir, "leave");
  EXPECT_EQ(keeper.Wait(60000), 0);
}

}  // namespace
}  // namespace zaridere::reliability
#endif  // _WIN32
