// SPDX-License-Identifier: MIT
// How the cost grows with the work around a call, beside SQLite doing the
// same in the same run:
//   BindNewHost      one process that holds a binding of `hosts` hosts binds
//                    one more (only that create is timed); the floor is the
//                    same bind in an empty session folder (hosts 0);
//   ProcessRate      `procs` processes, each putting its own 64-byte item
//                    (a new value on every put) and getting it back, in one
//                    session, for a second; calls per second in all, and the
//                    longest single call;
//   SqliteProcessRate  the same through one SQLite database (WAL journal,
//                    synchronous=NORMAL, one connection and row per
//                    process, a 5 s busy timeout).
// Files live in a fresh folder under ZARIDERE_BENCH_DIR (default /dev/shm).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "bench_world.h"
#include "zaridere/zaridere.h"

namespace {

std::string g_dir;

double NowSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// Many hosts.

std::vector<SmHandle>& HeldHosts() {
  static auto* held = new std::vector<SmHandle>;
  return *held;
}

int g_host_serial = 0;

void BindHost(SmHandle* h) {
  std::string host = "host" + std::to_string(g_host_serial++);
  ov_sm_tcp_create(h, host.c_str(), "svc");
}

void BM_BindNewHost(benchmark::State& state) {
  const size_t hosts = static_cast<size_t>(state.range(0));
  std::vector<SmHandle>& held = HeldHosts();
  while (held.size() < hosts) {
    held.emplace_back();
    BindHost(&held.back());
  }
  for (auto _ : state) {
    held.emplace_back();
    double t0 = NowSeconds();
    BindHost(&held.back());
    state.SetIterationTime(NowSeconds() - t0);
    if (held.back().status != SM_OK) state.SkipWithError("bind failed");
  }
  state.counters["hosts"] = static_cast<double>(held.size());
}

// ---------------------------------------------------------------------------
// Many processes on one session.

constexpr double kRunSeconds = 1.0;

struct Outcome {
  long calls = 0;
  long failures = 0;
  double longest = 0;
};

// Runs `work` in `procs` processes at once for kRunSeconds each and adds up
// what they did. `work` gets the process's number and answers its outcome.
template <typename Work>
Outcome RunProcesses(int procs, Work work) {
  std::vector<pid_t> pids;
  std::vector<int> reads;
  int go[2];
  if (pipe(go) != 0) std::abort();
  for (int p = 0; p < procs; ++p) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      close(out[0]);
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(1);
      Outcome o = work(p);
      if (write(out[1], &o, sizeof o) != sizeof o) _exit(1);
      _exit(0);
    }
    close(out[1]);
    pids.push_back(pid);
    reads.push_back(out[0]);
  }
  close(go[0]);
  usleep(50000);
  // Every child starts now.
  std::vector<char> starts(static_cast<size_t>(procs), 'g');
  if (write(go[1], starts.data(), starts.size()) != procs) std::abort();
  close(go[1]);
  Outcome all;
  for (size_t i = 0; i < pids.size(); ++i) {
    Outcome o;
    if (read(reads[i], &o, sizeof o) == sizeof o) {
      all.calls += o.calls;
      all.failures += o.failures;
      all.longest = std::max(all.longest, o.longest);
    } else {
      ++all.failures;
    }
    close(reads[i]);
    waitpid(pids[i], nullptr, 0);
  }
  return all;
}

void Report(benchmark::State& state, const Outcome& o) {
  state.SetIterationTime(kRunSeconds);
  state.counters["calls_per_s"] = static_cast<double>(o.calls) / kRunSeconds;
  state.counters["failures"] = static_cast<double>(o.failures);
  state.counters["longest_ms"] = o.longest * 1000;
}

void BM_ProcessRate(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Outcome all = RunProcesses(procs, [](int p) {
      Outcome o;
      SmHandle h{};
      ov_sm_tcp_create(&h, "rate", "svc");
      std::snprintf(h.item_name, sizeof h.item_name, "item%d", p);
      char bytes[64];
      const double end = NowSeconds() + kRunSeconds;
      for (unsigned n = 0; NowSeconds() < end; ++n) {
        std::snprintf(bytes, sizeof bytes, "%63u", n);  // a new value
        DataBuffer in{64, reinterpret_cast<unsigned char*>(bytes)};
        double t0 = NowSeconds();
        ov_sm_tcp_putdata(&h, &in);
        double t1 = NowSeconds();
        if (h.status != SM_OK) ++o.failures;
        DataBuffer out{};
        ov_sm_tcp_getdata(&h, &out);
        double t2 = NowSeconds();
        if (h.status != SM_OK || out.length != 64 ||
            std::memcmp(out.bytes, bytes, 64) != 0) {
          ++o.failures;
        }
        ov_sm_MemFree(out.bytes);
        o.calls += 2;
        o.longest = std::max({o.longest, t1 - t0, t2 - t1});
      }
      ov_sm_tcp_delete(&h);
      return o;
    });
    Report(state, all);
  }
}

void BM_SqliteProcessRate(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string path = g_dir + "/rate.db";
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS "
                 "items(name TEXT PRIMARY KEY, value BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    Outcome all = RunProcesses(procs, [&path](int p) {
      Outcome o;
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
      sqlite3_busy_timeout(db, 5000);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
      sqlite3_stmt* put = nullptr;
      sqlite3_stmt* get = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items VALUES(?1, ?2)", -1,
                         &put, nullptr);
      sqlite3_prepare_v2(db, "SELECT value FROM items WHERE name = ?1", -1,
                         &get, nullptr);
      std::string name = "item" + std::to_string(p);
      char bytes[64];
      const double end = NowSeconds() + kRunSeconds;
      for (unsigned n = 0; NowSeconds() < end; ++n) {
        std::snprintf(bytes, sizeof bytes, "%63u", n);
        double t0 = NowSeconds();
        sqlite3_bind_text(put, 1, name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, bytes, 64, SQLITE_STATIC);
        if (sqlite3_step(put) != SQLITE_DONE) ++o.failures;
        sqlite3_reset(put);
        double t1 = NowSeconds();
        sqlite3_bind_text(get, 1, name.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(get) != SQLITE_ROW ||
            sqlite3_column_bytes(get, 0) != 64) {
          ++o.failures;
        } else {
          // A copy, as the library hands the caller a buffer of its own.
          void* copy = std::malloc(64);
          std::memcpy(copy, sqlite3_column_blob(get, 0), 64);
          benchmark::DoNotOptimize(copy);
          std::free(copy);
        }
        sqlite3_reset(get);
        double t2 = NowSeconds();
        o.calls += 2;
        o.longest = std::max({o.longest, t1 - t0, t2 - t1});
      }
      sqlite3_finalize(put);
      sqlite3_finalize(get);
      sqlite3_close(db);
      return o;
    });
    Report(state, all);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = zaridere::bench::MakeBenchWorld("zaridere-scale");
  zaridere::LibraryAttach();
  for (int procs : {1, 4, 16, 64}) {
    benchmark::RegisterBenchmark("BM_ProcessRate", BM_ProcessRate)
        ->Arg(procs)
        ->ArgName("procs")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SqliteProcessRate", BM_SqliteProcessRate)
        ->Arg(procs)
        ->ArgName("procs")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // Ascending, since the hosts bound for one row stay for the next.
  for (int hosts : {0, 500, 4000}) {
    benchmark::RegisterBenchmark("BM_BindNewHost", BM_BindNewHost)
        ->Arg(hosts)
        ->ArgName("hosts")
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (SmHandle& h : HeldHosts()) ov_sm_tcp_delete(&h);
  zaridere::LibraryDetach();
  return zaridere::bench::RemoveBenchWorld(g_dir) ? 0 : 1;
}
