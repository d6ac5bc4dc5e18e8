// Put and get latency of items, beside SQLite doing the same work on the
// same file system in the same run.
//
// The session folder and the SQLite database live in a fresh folder under
// ZARIDERE_BENCH_DIR (default /dev/shm, a tmpfs). Run:
//   build/linux/bin/item_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/library.h"
#include "zaridere/zaridere.h"

namespace {

std::string g_dir;

void MakeWorld() {
  const char* base = std::getenv("ZARIDERE_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/dev/shm") +
                     "/zaridere-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  g_dir = buf.data();
  setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", g_dir.c_str(), 1);
  setenv("XDG_STATE_HOME", g_dir.c_str(), 1);
}

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Session {
  SmHandle h{};
  explicit Session(const std::string& host) {
    ov_sm_tcp_create(&h, host.c_str(), "svc");
  }
  ~Session() { ov_sm_tcp_delete(&h); }
  void Put(const char* name, const std::string& bytes) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name);
    DataBuffer in{
        static_cast<int32_t>(bytes.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
    ov_sm_tcp_putdata(&h, &in);
  }
  int32_t Get(const char* name) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name);
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    ov_sm_MemFree(out.bytes);
    return out.length;
  }
};

// Fills a session with `items` other items of the same size.
void Fill(Session& s, int items, const std::string& bytes) {
  for (int i = 1; i < items; ++i) {
    s.Put(("filler" + std::to_string(i)).c_str(), bytes);
  }
}

// A second process that keeps reading the item while the benchmark writes.
pid_t StartReader(const std::string& host) {
  pid_t pid = fork();
  if (pid == 0) {
    Session s(host);
    for (;;) s.Get("item");
  }
  return pid;
}

void StopReader(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void BM_Put(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  int items = static_cast<int>(state.range(1));
  bool reader = state.range(2) != 0;
  std::string host = "put" + std::to_string(size) + "x" +
                     std::to_string(items) + (reader ? "r" : "");
  Session s(host);
  std::string bytes = Bytes(size, 1);
  Fill(s, items, bytes);
  pid_t pid = reader ? StartReader(host) : 0;
  for (auto _ : state) s.Put("item", bytes);
  StopReader(pid);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Get(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  int items = static_cast<int>(state.range(1));
  bool writer = state.range(2) != 0;
  std::string host = "get" + std::to_string(size) + "x" +
                     std::to_string(items) + (writer ? "w" : "");
  Session s(host);
  std::string bytes = Bytes(size, 2);
  Fill(s, items, bytes);
  s.Put("item", bytes);
  pid_t pid = 0;
  if (writer) {
    pid = fork();
    if (pid == 0) {
      Session w(host);
      for (;;) w.Put("other", bytes);
    }
  }
  for (auto _ : state) {
    if (s.Get("item") != static_cast<int32_t>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  StopReader(pid);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The same work through SQLite: one table of (name, value), WAL journal,
// synchronous=NORMAL, prepared statements.
struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  explicit Sqlite(const std::string& name) {
    std::string path = g_dir + "/" + name + ".db";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS items(name TEXT PRIMARY KEY,"
                 " value BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items VALUES(?1, ?2)", -1,
                       &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM items WHERE name = ?1", -1, &get,
                       nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  void Put(const std::string& name, const std::string& bytes) {
    sqlite3_bind_text(put, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(put, 2, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  int Get(const std::string& name) {
    sqlite3_bind_text(get, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int n = -1;
    if (sqlite3_step(get) == SQLITE_ROW) {
      // A copy, as the library hands the caller a buffer of its own.
      n = sqlite3_column_bytes(get, 0);
      void* copy = std::malloc(static_cast<size_t>(n) + 1);
      std::memcpy(copy, sqlite3_column_blob(get, 0), static_cast<size_t>(n));
      std::free(copy);
    }
    sqlite3_reset(get);
    return n;
  }
};

void BM_SqlitePut(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  int items = static_cast<int>(state.range(1));
  Sqlite db("put" + std::to_string(size) + "x" + std::to_string(items));
  std::string bytes = Bytes(size, 1);
  for (int i = 1; i < items; ++i) db.Put("filler" + std::to_string(i), bytes);
  for (auto _ : state) db.Put("item", bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_SqliteGet(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  int items = static_cast<int>(state.range(1));
  Sqlite db("get" + std::to_string(size) + "x" + std::to_string(items));
  std::string bytes = Bytes(size, 2);
  for (int i = 1; i < items; ++i) db.Put("filler" + std::to_string(i), bytes);
  db.Put("item", bytes);
  for (auto _ : state) benchmark::DoNotOptimize(db.Get("item"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void Sizes(benchmark::internal::Benchmark* b, bool with_other_process) {
  for (int64_t size : {64, 4096, 1 << 20}) {
    for (int64_t items : {1, 100, 1000}) {
      // 1000 items of 1 MiB would make a 1.3 GB file; skip it.
      if (size == (1 << 20) && items > 100) continue;
      b->Args({size, items, 0});
      if (with_other_process && items == 1) b->Args({size, items, 1});
    }
  }
  b->ArgNames({"bytes", "items", "other"});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Put)->Apply([](auto* b) { Sizes(b, true); });
BENCHMARK(BM_SqlitePut)->Apply([](auto* b) { Sizes(b, false); });
BENCHMARK(BM_Get)->Apply([](auto* b) { Sizes(b, true); });
BENCHMARK(BM_SqliteGet)->Apply([](auto* b) { Sizes(b, false); });

}  // namespace

int main(int argc, char** argv) {
  MakeWorld();
  zaridere::LibraryAttach();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zaridere::LibraryDetach();
  std::string cmd = "rm -rf '" + g_dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
