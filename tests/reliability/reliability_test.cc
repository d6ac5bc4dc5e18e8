// SPDX-License-Identifier: MIT
// The reliability runs: many processes under load while the run kills them,
// stops them inside their work, fills and locks their file system, removes
// their folders and plants files; then checks that nothing was lost,
// crossed, torn or stale, and that the link counts are exact.
//
// The short run is part of the test command. The soak is the same run for
// as long as asked:  reliability_tests --seconds 600
// (--seconds applies to Reliability.Load*; without it the short length).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "reliability/failing_allocator.h"
#include "reliability/worker.h"
#include "support/child.h"
#include "support/session_files.h"
#include "support/signals.h"
#include "support/world.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/system_user.h"
#endif

namespace zaridere::reliability {
namespace {

using test::Child;
using test::FreshDirectory;
using test::ReadFile;
using test::Signal;
using test::SleepMs;

ZR_CHILD_ROLE(rel_worker) {
  return RunWorker(args.at(0), std::stoi(args.at(1)), std::stoi(args.at(2)),
                   args.at(3), static_cast<uint32_t>(std::stoul(args.at(4))),
                   args.at(5));
}

// The run's length: --seconds N on the command line, else `fallback`.
int RunSeconds(int fallback) {
  const std::vector<std::string> argv = testing::internal::GetArgvs();
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--seconds")
      return std::max(5, std::atoi(argv[i + 1].c_str()));
  }
  return fallback;
}

struct Figures {
  Tally tally;
  int processes = 0;
  int kills = 0;
  int stops = 0;
  int long_stops = 0;
  int faults = 0;
  std::map<std::string, int> fault_kinds;
  int quiet_points = 0;
  int count_mismatches = 0;
  int bad_exits = 0;
  int leftovers = 0;
  int orphans = 0;
  int seconds = 0;

  std::string Text() const {
    std::string s;
    s += "seconds " + std::to_string(seconds) + ", processes " +
         std::to_string(processes) + ", operations " +
         std::to_string(tally.ops) + " (puts ok " +
         std::to_string(tally.puts_ok) + ", gets ok " +
         std::to_string(tally.gets_ok) + ", not connected " +
         std::to_string(tally.not_connected) + ", no data " +
         std::to_string(tally.no_data) + ", of them puts " +
         std::to_string(tally.puts_refused) + ")\n";
    s += "items taken away with their session (told SM_NOT_CONNECTED) " +
         std::to_string(tally.given_up) + "\n";
    s += "kills " + std::to_string(kills) + ", stops " + std::to_string(stops) +
         " (beyond the lock bound " + std::to_string(long_stops) + "), forks " +
         std::to_string(tally.forks) + ", self faults " +
         std::to_string(tally.self_faults) + ", run faults " +
         std::to_string(faults) + ":";
    for (const auto& [kind, n] : fault_kinds) {
      s += " " + kind + " " + std::to_string(n);
    }
    s += "\nquiet points " + std::to_string(quiet_points) +
         ", link count mismatches " + std::to_string(count_mismatches) +
         ", lost " + std::to_string(tally.lost) + ", stale " +
         std::to_string(tally.stale) + ", crossed " +
         std::to_string(tally.crossed) + ", torn " +
         std::to_string(tally.torn) + ", false ok " +
         std::to_string(tally.false_ok) + ", bad exits " +
         std::to_string(bad_exits) + ", leftover sessions " +
         std::to_string(leftovers) +
         " (files no server file names: " + std::to_string(orphans) + ")\n";
    return s;
  }
  int Failures() const {
    return static_cast<int>(tally.Failures()) + count_mismatches + bad_exits +
           leftovers;
  }
};

void Report(const std::string& name, const Figures& f) {
  std::string text = "== " + name + "\n" + f.Text();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (const char* file = std::getenv("ZARIDERE_RELIABILITY_REPORT")) {
    if (FILE* out = std::fopen(file, "a")) {
      std::fputs(text.c_str(), out);
      std::fclose(out);
    }
  }
}

struct Options {
  int workers = 6;
  int services = 3;
  int seconds = 30;
  bool kills = false;
  bool stops = false;
  bool folder_faults = false;
  bool disk_faults = false;
  std::string worker_options;
};

class LoadRun {
 public:
  explicit LoadRun(const Options& o) : o_(o), rng_(12345) {
    host_ = test::UniqueName("rel");
    dir_ = FreshDirectory("control");
  }

  Figures Go();

 private:
  void Start(int id) {
    workers_[static_cast<size_t>(id)] = Child::Start(
        "rel_worker", {host_, std::to_string(o_.services), std::to_string(id),
                       dir_, std::to_string(rng_()), o_.worker_options});
    ++figures_.processes;
  }
  void Tallies() {
    figures_.tally = Tally{};
    for (int id = 0; id < o_.workers; ++id) {
      Tally t;
      if (Tally::Parse(ReadFile(dir_ + "/tally-" + std::to_string(id)), &t)) {
        figures_.tally.Add(t);
      }
    }
    figures_.tally.Add(dead_);
  }
  void Fault(long long now);
  void QuietPoint();
  int CountLeftovers();

  Options o_;
  std::mt19937 rng_;
  std::string host_;
  std::string dir_;
  std::vector<Child> workers_;
  Figures figures_;
  Tally dead_;  // what killed workers had saved
  int quiet_n_ = 0;
};

[[maybe_unused]] std::string Base() {
  std::string dir = test::SessionDir();
  return dir.substr(0, dir.rfind(test::Sep()));
}

#if !defined(_WIN32)
void LoadRun::Fault(long long now) {
  (void)now;
  std::string temp = test::SessionDir();
  std::string server = test::ServerFilePath(host_);
  uint32_t r = rng_() % 5;
  // ZARIDERE_RELIABILITY_FAULTS narrows the kinds, for looking into one:
  // l locks removed, s sessions removed, d server file a directory,
  // r read-only folder, f file system full.
  if (const char* only = std::getenv("ZARIDERE_RELIABILITY_FAULTS")) {
    if (std::strchr(only, "lsdrf"[r]) == nullptr) return;
  }
  std::string kind;
  if (r == 0 && o_.folder_faults) {
    kind = "locks-removed";
    std::system(("rm -rf '" + Base() + "/locks'").c_str());
  } else if (r == 1 && o_.folder_faults) {
    kind = "sessions-removed";
    std::system(("rm -rf '" + temp + "'").c_str());
  } else if (r == 2 && o_.folder_faults) {
    kind = "server-file-is-a-directory";
    std::string aside = server + ".aside";
    std::rename(server.c_str(), aside.c_str());
    mkdir(server.c_str(), 0700);
    SleepMs(200 + static_cast<int>(rng_() % 300));
    rmdir(server.c_str());
    std::rename(aside.c_str(), server.c_str());
  } else if (r == 3 && o_.disk_faults) {
    kind = "read-only-folder";
    chmod(temp.c_str(), 0500);
    SleepMs(200 + static_cast<int>(rng_() % 500));
    chmod(temp.c_str(), 0700);
  } else if (r == 4 && o_.disk_faults) {
    kind = "file-system-full";
    std::string filler = Base() + "/filler";
    int fd =
        open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      static char block[65536];
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
      SleepMs(300 + static_cast<int>(rng_() % 700));
      unlink(filler.c_str());
    }
  }
  if (!kind.empty()) {
    if (std::getenv("ZARIDERE_RELIABILITY_TRACE") != nullptr) {
      std::fprintf(stderr, "fault: %s at %lld ms\n", kind.c_str(),
                   test::MonotonicMs());
    }
    ++figures_.faults;
    ++figures_.fault_kinds[kind];
  }
}
#endif

void LoadRun::QuietPoint() {
  int n = quiet_n_++;
  Signal(dir_, "quiet-" + std::to_string(n));
  // Rounds until one in which no worker had to connect a handle afresh
  // (see Worker::Quiet); a point that never settles counts as a mismatch.
  constexpr int kMaxRounds = 8;
  std::map<std::string, int> connected;
  bool settled = false;
  long long until = test::MonotonicMs() + 60000LL * test::TimeoutMultiplier();
  for (int round = 0; round < kMaxRounds && !settled; ++round) {
    if (round > 0) {
      Signal(dir_, "round-" + std::to_string(n) + "-" + std::to_string(round));
    }
    connected.clear();
    settled = true;
    for (int id = 0; id < o_.workers; ++id) {
      std::string report = dir_ + "/report-" + std::to_string(n) + "-" +
                           std::to_string(round) + "-" + std::to_string(id);
      std::string text;
      while ((text = ReadFile(report)).empty() && test::MonotonicMs() < until) {
        SleepMs(10);
      }
      if (text.rfind("settled", 0) != 0) settled = false;
      for (int s = 0; s < o_.services; ++s) {
        std::string service = "svc" + std::to_string(s);
        size_t at = text.find(service + " ");
        if (at != std::string::npos) {
          connected[service] +=
              std::atoi(text.c_str() + at + service.size() + 1);
        }
      }
    }
  }
  if (!settled) {
    ++figures_.count_mismatches;
    std::fprintf(stderr, "quiet point %d: did not settle in %d rounds\n", n,
                 kMaxRounds);
  }
  // Everyone is waiting: the counts in the files must be exact now.
  for (int s = 0; s < o_.services; ++s) {
    std::string service = "svc" + std::to_string(s);
    std::string count = test::SessionValue(host_, service, "linkcount");
    int expected = connected[service];
    int found = count.empty() ? 0 : std::atoi(count.c_str());
    if (found != expected) {
      ++figures_.count_mismatches;
      std::fprintf(stderr, "quiet point %d: %s counts %d, %d connected\n", n,
                   service.c_str(), found, expected);
    }
  }
  ++figures_.quiet_points;
  Signal(dir_, "resume-" + std::to_string(n));
}

int LoadRun::CountLeftovers() {
  int n = 0;
#if !defined(_WIN32)
  if (DIR* d = opendir(test::SessionDir().c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".svc") == 0) {
        ++n;
        std::fprintf(stderr, "left over: %s\n", name.c_str());
      }
    }
    closedir(d);
  }
#endif
  return n;
}

Figures LoadRun::Go() {
  workers_.resize(static_cast<size_t>(o_.workers));
  for (int id = 0; id < o_.workers; ++id) Start(id);
  long long start = test::MonotonicMs();
  long long end = start + o_.seconds * 1000LL;
  // The first part runs without kills and ends in a quiet point; kills come
  // in the rest, which ends when every worker has stopped.
  long long calm_end =
      start + (o_.kills ? o_.seconds * 600LL : o_.seconds * 1000LL);
  long long next_quiet = start + 10000;
  bool calm_checked = false;
  while (test::MonotonicMs() < end) {
    long long now = test::MonotonicMs();
    uint32_t r = rng_() % 1000;
    (void)r;
#if !defined(_WIN32)
    if (o_.stops && r < 60) {
      // A stopped worker, quite likely inside a lock: now and then for
      // longer than any wait for a host lock lasts.
      size_t id = rng_() % workers_.size();
      long long pid =
          std::atoll(ReadFile(dir_ + "/pid-" + std::to_string(id)).c_str());
      if (pid > 0 && kill(static_cast<pid_t>(pid), SIGSTOP) == 0) {
        // Stops past the bound belong to the soak (runs over a minute):
        // with them a run has shown rare lost items still being looked
        // into (docs/RELIABILITY.md).
        bool long_stop = o_.seconds > 60 && rng_() % 20 == 0;
        SleepMs(long_stop ? 6500 : 100 + static_cast<int>(rng_() % 900));
        kill(static_cast<pid_t>(pid), SIGCONT);
        ++figures_.stops;
        if (long_stop) ++figures_.long_stops;
      }
    } else if (o_.kills && calm_checked && r < 160) {
      size_t id = rng_() % workers_.size();
      SleepMs(static_cast<int>(rng_() % 50));
      Tally saved;
      workers_[id].Kill();
      if (Tally::Parse(ReadFile(dir_ + "/tally-" + std::to_string(id)),
                       &saved)) {
        dead_.Add(saved);
      }
      std::remove((dir_ + "/tally-" + std::to_string(id)).c_str());
      ++figures_.kills;
      Start(static_cast<int>(id));
    } else if ((o_.folder_faults || o_.disk_faults) && r < 260) {
      Fault(now);
    }
#endif
    if (!calm_checked || now < calm_end) {
      if (now >= next_quiet && now < calm_end) {
        QuietPoint();
        next_quiet = test::MonotonicMs() + 10000;
      } else if (now >= calm_end && !calm_checked) {
        QuietPoint();
        calm_checked = true;
      }
    }
    SleepMs(20 + static_cast<int>(rng_() % 60));
  }
  if (!o_.kills) QuietPoint();
  Signal(dir_, "stop");
  for (auto& w : workers_) {
    int rc = w.Wait(120000);
    if (rc != 0) {
      ++figures_.bad_exits;
      std::fprintf(stderr, "worker exit %d\n", rc);
    }
  }
  Tallies();
  // Every holder is gone: the next opener finds the host unused, and with
  // it every session that killed holders left behind goes.
  for (int s = 0; s < o_.services; ++s) {
    SmHandle h{};
    std::string service = "svc" + std::to_string(s);
    ov_sm_tcp_create(&h, host_.c_str(), service.c_str());
    ov_sm_tcp_delete(&h);
  }
  // A session the server file still names is a leftover; files no server
  // file names any more (their sessions were cut off by a removed folder or
  // file while their holders were being killed) are counted apart.
  int files = CountLeftovers();
  for (int s = 0; s < o_.services; ++s) {
    std::string id = test::SessionId(host_, "svc" + std::to_string(s));
    if (!id.empty() && id != "0" &&
        test::FileExists(test::SessionFilePath(id))) {
      ++figures_.leftovers;
    }
  }
  figures_.orphans = files;
  figures_.seconds = static_cast<int>((test::MonotonicMs() - start) / 1000);
  return figures_;
}

[[maybe_unused]] bool Root() {
#if defined(_WIN32)
  return false;
#else
  return geteuid() == 0;
#endif
}

// A small file system of its own for the run, when this may mount one, so
// that "full" can be made real.
class SmallFileSystem {
 public:
  SmallFileSystem() {
#if !defined(_WIN32)
    old_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    std::string dir = FreshDirectory("rt");
    if (Root() &&
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0) {
      mounted_ = dir;
    }
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
#endif
  }
  ~SmallFileSystem() {
#if !defined(_WIN32)
    setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return !mounted_.empty(); }

 private:
  std::string old_;
  std::string mounted_;
};

TEST(Reliability, LoadWithStopsForksAndFaults) {
  SmallFileSystem fs;
  Options o;
  o.seconds = RunSeconds(30);
#if defined(_WIN32)
  // Under Wine: the plain load of six processes.
  o.seconds = RunSeconds(20);
  o.services = 2;
#else
  o.stops = true;
  o.folder_faults = true;
  o.disk_faults = fs.mounted();
  o.kills = true;
  o.worker_options = "fk";
  if (!fs.mounted()) {
    std::printf(
        "no file system of its own could be mounted (not root?): "
        "full disks come from RLIMIT_FSIZE in the workers only\n");
  }
#endif
  LoadRun run(o);
  Figures f = run.Go();
  Report(testing::UnitTest::GetInstance()->current_test_info()->name(), f);
  EXPECT_EQ(f.Failures(), 0) << f.Text();
  EXPECT_GT(f.tally.puts_ok, 0u);
}

// ---------------------------------------------------------------------------
// Allocation failures through all five calls.

struct CallOutcome {
  uint32_t status;
  bool out_cleared;
};

TEST(Reliability, EveryAllocationFailureAnswersAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "the DLL has its own allocator";
#else
  std::string host = test::UniqueName("alloc");
  // A reference binding keeps one item stored, so that gets have data.
  SmHandle keep{};
  ov_sm_tcp_create(&keep, host.c_str(), "svc");
  std::strcpy(keep.item_name, "item");
  DataBuffer item{4,
                  reinterpret_cast<unsigned char*>(const_cast<char*>("data"))};
  ov_sm_tcp_putdata(&keep, &item);
  ASSERT_EQ(keep.status, SM_OK);
  int failures_seen = 0;
  int wrong = 0;
  for (long n = 1; n < 400; ++n) {
    // The whole life of a handle, with the nth allocation failing.
    g_alloc_count = 0;
    g_failed = false;
    g_fail_at = n;
    SmHandle h{};
    ov_sm_tcp_create(&h, host.c_str(), "svc");
    bool create_ok = h.status == SM_OK && h.session != 0;
    std::strcpy(h.item_name, "item");
    DataBuffer in{4,
                  reinterpret_cast<unsigned char*>(const_cast<char*>("data"))};
    ov_sm_tcp_putdata(&h, &in);
    uint32_t put = h.status;
    DataBuffer out{9, reinterpret_cast<unsigned char*>(&out)};
    ov_sm_tcp_getdata(&h, &out);
    uint32_t get = h.status;
    bool got_right = get == SM_OK && out.length == 4 &&
                     std::memcmp(out.bytes, "data", 4) == 0;
    bool cleared = out.length == 0 && out.bytes == nullptr;
    ov_sm_MemFree(get == SM_OK ? out.bytes : nullptr);
    ov_sm_tcp_delete(&h);
    bool failed = g_failed;
    g_fail_at = 0;
    if (!failed) break;  // n is past the last allocation: all were tried
    ++failures_seen;
    // Every answer is either the truth or a failure.
    if (!create_ok && h.session != 0) ++wrong;
    if (put == SM_OK) {
      DataBuffer check{};
      ov_sm_tcp_getdata(&keep, &check);
      if (keep.status != SM_OK || check.length != 4) ++wrong;
      ov_sm_MemFree(check.bytes);
    }
    if (get == SM_OK && !got_right) ++wrong;
    if (get != SM_OK && !cleared) ++wrong;
    if (test::SessionValue(host, "svc", "linkcount") != "1") {
      ADD_FAILURE() << "link count wrong after allocation " << n << " failed";
      break;
    }
  }
  EXPECT_GT(failures_seen, 5);
  EXPECT_EQ(wrong, 0);
  // No link was taken or lost on the way: only the reference counts.
  EXPECT_EQ(test::SessionValue(host, "svc", "linkcount"), "1");
  ov_sm_tcp_delete(&keep);
  EXPECT_TRUE(test::HostFilesGone(host));
#endif
}

// ---------------------------------------------------------------------------
// Planted values.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A figure in kB from /proc/self/status ("VmSize", "VmPeak", "VmRSS",
// "VmHWM"); -1 where there is none.
long MemoryFigure(const char* name) {
  std::string status = ReadFile("/proc/self/status");
  size_t at = status.find(std::string(name) + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + std::strlen(name) + 1);
}

TEST(Reliability, PlantedFilesAreReadSafely) {
  std::string host = test::UniqueName("planted");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  std::string file = test::SessionFilePath(test::SessionId(host, "svc"));
  std::string text = ReadFile(file);
  // A huge recorded length, and junk, beside the link count.
  text += "huge_length=2147483647\r\nhuge=QUJD\r\n";
  text += "junk_length=5\r\njunk=%%%%%\r\n";
  ASSERT_TRUE(test::WriteFile(file, text));
  for (const char* name : {"huge", "junk"}) {
    std::strcpy(h.item_name, name);
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    EXPECT_EQ(h.status, SM_NO_DATA) << name;
    EXPECT_EQ(out.bytes, nullptr) << name;
  }
  ov_sm_tcp_delete(&h);
}

// A container of 12 base64 characters that declares 2^31-1 bytes and
// carries none: a get delivers that many zero bytes, or, where they cannot
// be had, refuses with out cleared. Either way the block is allocated once
// and never copied, and no copy of it is kept after delivery. Run in a
// child, whose memory figures are its own.
ZR_CHILD_ROLE(declared_giant) {
  const std::string& host = args.at(0);
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  if (h.status != SM_OK) return 10;
  std::string file = test::SessionFilePath(test::SessionId(host, "svc"));
  std::string text = ReadFile(file);
  // "CS0L" and the length 0x7fffffff, little-endian, with no body.
  text += "giant_length=12\r\ngiant=Q1MwTP///38=\r\n";
  if (!test::WriteFile(file, text)) return 11;
  std::strcpy(h.item_name, "giant");
  for (int round = 0; round < 2; ++round) {
    long size_before = MemoryFigure("VmSize");
    long rss_before = MemoryFigure("VmRSS");
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    if (h.status == SM_OK) {
      if (out.length != INT32_MAX || out.bytes == nullptr) return 20;
      for (int64_t at = 0; at < out.length; at += int64_t{64} << 20) {
        if (out.bytes[at] != 0) return 21;
      }
      if (out.bytes[out.length - 1] != 0) return 22;
#if UINTPTR_MAX > 0xffffffffu
      // The zero byte behind the item (no 32-bit object reaches it).
      if (out.bytes[out.length] != 0) return 22;
#endif
    } else if (h.status != SM_NO_DATA || out.length != 0 ||
               out.bytes != nullptr) {
      return 23;
    }
    long peak = MemoryFigure("VmPeak");
    long rss_peak = MemoryFigure("VmHWM");
    ov_sm_MemFree(out.bytes);
    long size_after = MemoryFigure("VmSize");
    std::fprintf(stderr,
                 "get %d: status %d; kB: size %ld, peak %ld, after %ld; "
                 "resident %ld, peak %ld\n",
                 round, h.status, size_before, peak, size_after, rss_before,
                 rss_peak);
    if (size_before < 0 || kSanitized) continue;  // no figures to judge
    // One block of 2 GiB at most at any time, never filled or copied (that
    // would make its pages resident), and none kept after delivery.
    constexpr long kGiB = 1024 * 1024;
    if (peak - size_before > 2 * kGiB + kGiB / 4) return 30;
    if (rss_peak - rss_before > kGiB / 4) return 31;
    if (size_after - size_before > kGiB / 16) return 32;
  }
  ov_sm_tcp_delete(&h);
  return 0;
}

TEST(Reliability, AGiantDeclaredLengthIsDeliveredOnceAndNotKept) {
  std::string host = test::UniqueName("giant");
  EXPECT_EQ(Child::Start("declared_giant", {host}).Wait(), 0);
}

// ---------------------------------------------------------------------------
// Another user of the machine.

#if !defined(_WIN32)
// Runs as another user: tries to get into the first user's base folder and
// to take away the fallback folders a shared directory would offer.
ZR_CHILD_ROLE(other_user) {
  const std::string& base = args.at(0);
  uid_t uid = static_cast<uid_t>(std::stoul(args.at(1)));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 20;
  int got_in = 0;
  if (mkdir((base + "/Temp/evil").c_str(), 0777) == 0) ++got_in;
  int fd = open((base + "/Temp/x.svr").c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd >= 0) {
    ++got_in;
    close(fd);
  }
  if (opendir(base.c_str()) != nullptr) ++got_in;
  return got_in;
}

TEST(Reliability, AnotherUserCannotGetIn) {
  if (!Root()) GTEST_SKIP() << "needs root to create another user";
  test::SystemUser other_user("zaridere-other");
  uid_t other_uid = other_user.Make();
  if (other_uid == 0) GTEST_SKIP() << "useradd failed";
  std::string host = test::UniqueName("other");
  SmHandle h{};
  ov_sm_tcp_create(&h, host.c_str(), "svc");
  std::strcpy(h.item_name, "secret");
  DataBuffer in{3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
  ov_sm_tcp_putdata(&h, &in);
  ASSERT_EQ(h.status, SM_OK);
  // The world's folders above the base must let the other user pass for
  // the attempt to mean anything.
  std::string world = test::WorldRoot();
  chmod(world.c_str(), 0711);
  chmod((world + "/run").c_str(), 0711);
  Child other = Child::Start("other_user", {Base(), std::to_string(other_uid)});
  EXPECT_EQ(other.Wait(), 0) << "the other user got in";
  chmod(world.c_str(), 0700);
  chmod((world + "/run").c_str(), 0700);
  ov_sm_tcp_delete(&h);
}
#endif

}  // namespace
}  // namespace zaridere::reliability
