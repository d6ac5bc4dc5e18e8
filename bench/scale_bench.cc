// SPDX-License-Identifier: MIT
// How the cost grows with the work around a call, beside SQLite doing the
// same in the same run:
//   BindNewHost      one process that holds a binding of `hosts` hosts binds
//                    one more (only that create is timed); the floor is the
//                    same bind in an empty session folder (hosts 0);
//   SqliteBindNewHost  the same through one SQLite database that holds
//                    `hosts` hosts: one transaction adds a session row and
//                    the new host's row naming it (WAL journal,
//                    synchronous=NORMAL, prepared statements);
//   ProcessRate      `procs` processes, each putting its own 64-byte item
//                    (a new value on every put) and getting it back, in one
//                    session, for one second counted from when all are
//                    bound; calls per second in all, and the
//                    longest single call;
//   SqliteProcessRate  the same through one SQLite database (WAL journal,
//                    synchronous=NORMAL, one connection and row per
//                    process, a 5 s busy timeout);
//   FloorProcessRate the least the session file's format needs for the same
//                    work: a put takes a blocking lock on a lock file,
//                    reads the file again when another process changed it,
//                    puts the new item's text in, writes the whole file to a
//                    new one and renames it over the old one; a get looks at
//                    the file's status and reads it again only when another
//                    process changed it, then decodes the item's text.
// Files live in a fresh folder under ZARIDERE_BENCH_DIR (default /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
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
#include "bench_items.h"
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

// The same bind through SQLite, in a database that holds `hosts` hosts.
void BM_SqliteBindNewHost(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  static sqlite3* db = nullptr;
  static sqlite3_stmt* add_session = nullptr;
  static sqlite3_stmt* add_host = nullptr;
  static int held = 0;
  if (db == nullptr) {
    const std::string path = g_dir + "/hosts.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE sessions(id INTEGER PRIMARY KEY, service TEXT,"
                 " tag BLOB);"
                 "CREATE TABLE hosts(name TEXT PRIMARY KEY, session INTEGER);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO sessions(service, tag) VALUES(?1, ?2)",
                       -1, &add_session, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO hosts VALUES(?1, last_insert_rowid())",
                       -1, &add_host, nullptr);
  }
  auto bind = [&] {
    const std::string host = "host" + std::to_string(held++);
    const unsigned char tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(add_session, 1, "svc", -1, SQLITE_STATIC);
    sqlite3_bind_blob(add_session, 2, tag, sizeof tag, SQLITE_STATIC);
    ok = ok && sqlite3_step(add_session) == SQLITE_DONE;
    sqlite3_reset(add_session);
    sqlite3_bind_text(add_host, 1, host.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(add_host) == SQLITE_DONE;
    sqlite3_reset(add_host);
    ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK &&
         ok;
    return ok;
  };
  while (held < hosts) bind();
  for (auto _ : state) {
    double t0 = NowSeconds();
    bool ok = bind();
    state.SetIterationTime(NowSeconds() - t0);
    if (!ok) state.SkipWithError("bind failed");
  }
  state.counters["hosts"] = static_cast<double>(held);
}

// ---------------------------------------------------------------------------
// Many processes on one session.

constexpr double kRunSeconds = 1.0;

struct Outcome {
  long calls = 0;
  long failures = 0;
  double longest = 0;
};

// Runs `work` in `procs` processes and adds up what they did. `work` gets
// the process's number and a `start` to call once it is ready (bound,
// opened): `start` waits until every process is ready and answers the end
// of the run, the same instant for all, kRunSeconds after they all start.
// So only the time in which every process runs is counted.
template <typename Work>
Outcome RunProcesses(int procs, Work work) {
  std::vector<pid_t> pids;
  std::vector<int> reads;
  int go[2];
  int ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) std::abort();
  for (int p = 0; p < procs; ++p) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      // Nothing of the parent's or of the other children's pipes stays
      // open here.
      for (int fd : reads) close(fd);
      close(out[0]);
      close(go[1]);
      close(ready[0]);
      auto start = [&]() -> double {
        double end = 0;
        if (write(ready[1], "r", 1) != 1 ||
            read(go[0], &end, sizeof end) != sizeof end) {
          _exit(1);
        }
        return end;
      };
      Outcome o = work(p, start);
      if (write(out[1], &o, sizeof o) != sizeof o) _exit(1);
      _exit(0);
    }
    close(out[1]);
    pids.push_back(pid);
    reads.push_back(out[0]);
  }
  close(go[0]);
  close(ready[1]);
  for (int p = 0; p < procs; ++p) {
    char c;
    if (read(ready[0], &c, 1) != 1) std::abort();
  }
  close(ready[0]);
  // Every child starts now and stops at the same instant.
  std::vector<double> ends(static_cast<size_t>(procs),
                           NowSeconds() + kRunSeconds);
  const size_t bytes = ends.size() * sizeof(double);
  if (write(go[1], ends.data(), bytes) != static_cast<ssize_t>(bytes)) {
    std::abort();
  }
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
    Outcome all = RunProcesses(procs, [](int p, auto start) {
      Outcome o;
      SmHandle h{};
      ov_sm_tcp_create(&h, "rate", "svc");
      std::snprintf(h.item_name, sizeof h.item_name, "item%d", p);
      char bytes[64];
      const double end = start();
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
    Outcome all = RunProcesses(procs, [&path](int p, auto start) {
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
      const double end = start();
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

// The floor of the same work: one session file of `procs` items, each
// process's line found by its name.
void BM_FloorProcessRate(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const std::string path = g_dir + "/rate.floor";
  const std::string lock_path = path + ".lock";
  const std::string blank = zaridere::bench::StoredText(std::string(64, ' '));
  {
    std::string text = "[svc]\r\nlinkcount=1\r\n";
    for (int p = 0; p < procs; ++p) {
      const std::string key = "item" + std::to_string(p);
      text += key + "_length=" + std::to_string(blank.size()) + "\r\n" + key +
              "=" + blank + "\r\n";
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr ||
        std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
      std::abort();
    }
    std::fclose(f);
  }
  for (auto _ : state) {
    Outcome all = RunProcesses(procs, [&](int p, auto start) {
      Outcome o;
      const int lock_fd =
          open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock_fd < 0) _exit(1);
      const std::string tmp = path + ".new" + std::to_string(p);
      const std::string key = "\r\nitem" + std::to_string(p) + "=";
      std::string bytes;  // the file as this process last saw it
      struct stat seen {};
      // Reads the file again when its status says another process changed
      // it; answers where this process's item text starts.
      auto refresh = [&]() -> size_t {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) _exit(1);
        if (st.st_ino != seen.st_ino || st.st_size != seen.st_size ||
            st.st_mtim.tv_nsec != seen.st_mtim.tv_nsec ||
            st.st_mtim.tv_sec != seen.st_mtim.tv_sec) {
          int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || fstat(fd, &st) != 0) _exit(1);
          bytes.resize(static_cast<size_t>(st.st_size));
          if (read(fd, bytes.data(), bytes.size()) != st.st_size) _exit(1);
          close(fd);
          seen = st;
        }
        size_t at = bytes.find(key);
        if (at == std::string::npos) _exit(1);
        return at + key.size();
      };
      char value[64];
      const double end = start();
      for (unsigned n = 0; NowSeconds() < end; ++n) {
        std::snprintf(value, sizeof value, "%63u", n);  // a new value
        double t0 = NowSeconds();
        DataBuffer in{64, reinterpret_cast<unsigned char*>(value)};
        DataBuffer packed{};
        zaridere::PackPayload(&in, &packed);
        char* text = zaridere::EncodeBase64(&packed);
        zaridere::platform::Free(packed.bytes);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        if (fcntl(lock_fd, F_OFD_SETLKW, &fl) != 0) _exit(1);
        size_t at = refresh();
        bytes.replace(at, bytes.find('\r', at) - at, text);
        zaridere::platform::Free(text);
        int fd =
            open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) !=
                          static_cast<ssize_t>(bytes.size())) {
          _exit(1);
        }
        if (fstat(fd, &seen) != 0) _exit(1);
        close(fd);
        if (rename(tmp.c_str(), path.c_str()) != 0) _exit(1);
        fl.l_type = F_UNLCK;
        if (fcntl(lock_fd, F_OFD_SETLK, &fl) != 0) _exit(1);
        double t1 = NowSeconds();
        at = refresh();
        const size_t end_at = bytes.find('\r', at);
        const std::string got = bytes.substr(at, end_at - at);
        DataBuffer decoded{};
        DataBuffer item{};
        if (zaridere::DecodeBase64Text(got.c_str(), &decoded) != 0 ||
            zaridere::UnpackPayload(&decoded, &item) != 0 ||
            item.length != 64 || std::memcmp(item.bytes, value, 64) != 0) {
          ++o.failures;
        }
        zaridere::platform::Free(decoded.bytes);
        zaridere::platform::Free(item.bytes);
        double t2 = NowSeconds();
        o.calls += 2;
        o.longest = std::max({o.longest, t1 - t0, t2 - t1});
      }
      close(lock_fd);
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
    benchmark::RegisterBenchmark("BM_FloorProcessRate", BM_FloorProcessRate)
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
    benchmark::RegisterBenchmark("BM_SqliteBindNewHost", BM_SqliteBindNewHost)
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
