// SPDX-License-Identifier: MIT
// Put and get of items as a user makes them, beside SQLite doing the same
// work and beside the least the session file's format needs for it, all
// measured in one run on one file system.
//
// The session folder and the SQLite database live in a fresh folder under
// ZARIDERE_BENCH_DIR (default /dev/shm, a tmpfs). bench/run.sh runs this
// program and turns its output into the tables of bench/README.md.
//
// Rows, for an item of `bytes` random bytes in a session of `items` items
// of that size:
//   Put             every put changes the stored value (two values of the
//                   same size, in turn);
//   PutSame         a put of the value already stored (the shortcut that
//                   writes nothing);
//   Get             a get from an unchanged session file;
//   GetAfterOther   the first get after another process's put of the item
//                   (only the get is timed);
//   GetAfterOwn     the first get after the same process's put of the item
//                   (only the get is timed): the put, get, get pattern of a
//                   caller that reads back what it stored;
//   Sqlite*         the same through SQLite: one table (name primary key,
//                   value blob), WAL journal, synchronous=NORMAL, prepared
//                   statements, a copy of the value on get;
//   Floor*          put: pack and encode the item, write the whole new
//                   session file and rename it over the old one; get: one
//                   stat of the file and the decoding of the item's text;
//                   get after another's write: read the new file once and
//                   decode the item's text;
//   PeakMemory      peak memory of one put and one get of a 16 MiB item,
//                   each in a fresh process, above that process's size
//                   before the call, as multiples of the item's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/library.h"
#include "bench_items.h"
#include "bench_world.h"
#include "common/platform.h"
#include "zaridere/zaridere.h"

namespace {

std::string g_dir;
const char kService[] = "svc";

using zaridere::bench::BufferOf;
using zaridere::bench::Bytes;
using zaridere::bench::StoredText;

struct Session : zaridere::bench::BoundRecord {
  std::string host;
  explicit Session(const std::string& name)
      : BoundRecord(name, kService), host(name) {}
  // The session file, found as the library finds it.
  std::string File() const {
    char base[512] = {};
    zaridere::platform::WindowsDirectory(base, sizeof base);
    const std::string dir = std::string(base) + "/Temp";
    const int id = static_cast<int>(zaridere::platform::GetProfileInt(
        "session info", kService, 0, (dir + "/" + host + ".svr").c_str()));
    return dir + "/" + std::to_string(id) + ".svc";
  }
};

// Puts "item" and then `items - 1` other items of the same size with one
// write, so that large sessions are made in one step.
void Fill(Session& s, int items, const std::string& bytes) {
  s.Put("item", bytes);
  if (items <= 1) return;
  const std::string text = StoredText(bytes);
  const std::string length = std::to_string(text.size());
  std::vector<std::string> keys;
  keys.reserve(2 * items);
  for (int i = 1; i < items; ++i) {
    keys.push_back("filler" + std::to_string(i) + "_length");
    keys.push_back("filler" + std::to_string(i));
  }
  std::vector<zaridere::platform::ProfileEntry> entries;
  for (size_t i = 0; i < keys.size(); i += 2) {
    entries.push_back({keys[i].c_str(), length.c_str()});
    entries.push_back({keys[i + 1].c_str(), text.c_str()});
  }
  if (!zaridere::platform::WriteProfileStrings(
          kService, entries.data(), entries.size(), s.File().c_str())) {
    std::abort();
  }
}

std::string Name(const char* what, const benchmark::State& state) {
  return std::string(what) + std::to_string(state.range(0)) + "x" +
         std::to_string(state.range(1));
}

void Count(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// A second process that makes one put of "item" for every byte it reads
// from `command` and answers with one byte on `done`.
struct OtherWriter {
  pid_t pid = -1;
  int command = -1;
  int done = -1;

  template <typename PutFn>
  explicit OtherWriter(PutFn put) {
    int to_child[2];
    int to_parent[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0) {
      std::abort();
    }
    pid = fork();
    if (pid == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      char c;
      long n = 0;
      while (read(to_child[0], &c, 1) == 1) {
        put(n++);
        if (write(to_parent[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    command = to_child[1];
    done = to_parent[0];
  }
  void PutOnce() {
    char c = 'p';
    if (write(command, &c, 1) != 1 || read(done, &c, 1) != 1) std::abort();
  }
  ~OtherWriter() {
    close(command);
    close(done);
    waitpid(pid, nullptr, 0);
  }
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// ---------------------------------------------------------------------------
// The library.

void BM_Put(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Session s(Name("put", state));
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  Fill(s, static_cast<int>(state.range(1)), a);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    s.Put("item", flip ? b : a);
  }
  Count(state, size);
}

void BM_PutSame(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Session s(Name("same", state));
  const std::string a = Bytes(size, 1);
  Fill(s, static_cast<int>(state.range(1)), a);
  for (auto _ : state) s.Put("item", a);
  Count(state, size);
}

void BM_Get(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Session s(Name("get", state));
  Fill(s, static_cast<int>(state.range(1)), Bytes(size, 1));
  for (auto _ : state) {
    if (s.Get("item") != static_cast<int32_t>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  Count(state, size);
}

void BM_GetAfterOther(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string host = Name("other", state);
  Session s(host);
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  Fill(s, static_cast<int>(state.range(1)), a);
  s.Get("item");
  OtherWriter other([&](long n) {
    static Session* w = new Session(host);
    w->Put("item", n % 2 == 0 ? b : a);
  });
  for (auto _ : state) {
    other.PutOnce();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t got = s.Get("item");
    state.SetIterationTime(Seconds(t0));
    if (got != static_cast<int32_t>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  Count(state, size);
}

// Times the first get after each put of the same process, for any store
// with Put(name, bytes) and Get(name) answering the delivered length.
template <typename Store>
void TimeGetAfterOwnPut(benchmark::State& state, Store& store) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  long n = 0;
  for (auto _ : state) {
    store.Put("item", ++n % 2 == 0 ? b : a);
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = store.Get("item");
    state.SetIterationTime(Seconds(t0));
    if (got != static_cast<decltype(got)>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  Count(state, size);
}

void BM_GetAfterOwn(benchmark::State& state) {
  Session s(Name("own", state));
  Fill(s, static_cast<int>(state.range(1)),
       Bytes(static_cast<size_t>(state.range(0)), 1));
  TimeGetAfterOwnPut(state, s);
}

// ---------------------------------------------------------------------------
// SQLite.

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  explicit Sqlite(const std::string& name) {
    std::string path = g_dir + "/" + name + ".db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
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
    if (sqlite3_step(put) != SQLITE_DONE) std::abort();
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
      benchmark::DoNotOptimize(copy);
      std::free(copy);
    }
    sqlite3_reset(get);
    return n;
  }
  void Fill(int items, const std::string& bytes) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    Put("item", bytes);
    for (int i = 1; i < items; ++i) Put("filler" + std::to_string(i), bytes);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_SqlitePut(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Sqlite db(Name("put", state));
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  db.Fill(static_cast<int>(state.range(1)), a);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    db.Put("item", flip ? b : a);
  }
  Count(state, size);
}

void BM_SqliteGet(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Sqlite db(Name("get", state));
  db.Fill(static_cast<int>(state.range(1)), Bytes(size, 1));
  for (auto _ : state) {
    if (db.Get("item") != static_cast<int>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  Count(state, size);
}

void BM_SqliteGetAfterOther(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string name = Name("other", state);
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  Sqlite db(name);
  db.Fill(static_cast<int>(state.range(1)), a);
  db.Get("item");
  OtherWriter other([&](long n) {
    static Sqlite* w = new Sqlite(name);
    w->Put("item", n % 2 == 0 ? b : a);
  });
  for (auto _ : state) {
    other.PutOnce();
    const auto t0 = std::chrono::steady_clock::now();
    const int got = db.Get("item");
    state.SetIterationTime(Seconds(t0));
    if (got != static_cast<int>(size)) {
      state.SkipWithError("item not delivered");
      break;
    }
  }
  Count(state, size);
}

void BM_SqliteGetAfterOwn(benchmark::State& state) {
  Sqlite db(Name("own", state));
  db.Fill(static_cast<int>(state.range(1)),
          Bytes(static_cast<size_t>(state.range(0)), 1));
  TimeGetAfterOwnPut(state, db);
}

// ---------------------------------------------------------------------------
// The format's floors.

// A session file of `items` items whose last line is the item's, with the
// item's text as given.
struct FloorFile {
  std::string path;
  std::string head;  // everything before the item's lines
  explicit FloorFile(const std::string& name, int items,
                     const std::string& text) {
    path = g_dir + "/" + name + ".floor";
    head = "[svc]\r\nlinkcount=1\r\n";
    const std::string length = std::to_string(text.size());
    for (int i = 1; i < items; ++i) {
      const std::string key = "filler" + std::to_string(i);
      head += key + "_length=" + length + "\r\n" + key + "=" + text + "\r\n";
    }
  }
  // Writes the whole file with this item text to a new file and renames it
  // over the old one.
  void Write(const char* text, size_t n) const {
    char length[32];
    const int ln = std::snprintf(length, sizeof length,
                                 "item_length=%zu\r\n"
                                 "item=",
                                 n);
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    iovec parts[4] = {
        {const_cast<char*>(head.data()), head.size()},
        {length, static_cast<size_t>(ln)},
        {const_cast<char*>(text), n},
        {const_cast<char*>("\r\n"), 2},
    };
    const size_t total = head.size() + static_cast<size_t>(ln) + n + 2;
    if (writev(fd, parts, 4) != static_cast<ssize_t>(total)) std::abort();
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) std::abort();
  }
};

// Decodes and unpacks the text as a get does, and hands the bytes back.
int32_t DecodeItem(const char* text) {
  DataBuffer decoded{};
  if (zaridere::DecodeBase64Text(text, &decoded) != 0) return -1;
  DataBuffer item{};
  int32_t n = -1;
  if (zaridere::UnpackPayload(&decoded, &item) == 0) n = item.length;
  zaridere::platform::Free(decoded.bytes);
  zaridere::platform::Free(item.bytes);
  return n;
}

void BM_FloorPut(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string a = Bytes(size, 1);
  const std::string b = Bytes(size, 2);
  FloorFile f(Name("put", state), static_cast<int>(state.range(1)),
              StoredText(a));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    DataBuffer in = BufferOf(flip ? b : a);
    DataBuffer packed{};
    zaridere::PackPayload(&in, &packed);
    char* text = zaridere::EncodeBase64(&packed);
    zaridere::platform::Free(packed.bytes);
    f.Write(text, std::strlen(text));
    zaridere::platform::Free(text);
  }
  Count(state, size);
}

void BM_FloorGet(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = StoredText(Bytes(size, 1));
  FloorFile f(Name("get", state), static_cast<int>(state.range(1)), text);
  f.Write(text.data(), text.size());
  for (auto _ : state) {
    struct stat st;
    if (stat(f.path.c_str(), &st) != 0) std::abort();
    if (DecodeItem(text.c_str()) != static_cast<int32_t>(size)) std::abort();
  }
  Count(state, size);
}

void BM_FloorGetAfterOther(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text_a = StoredText(Bytes(size, 1));
  const std::string text_b = StoredText(Bytes(size, 2));
  FloorFile f(Name("other", state), static_cast<int>(state.range(1)), text_a);
  std::vector<char> buf;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const std::string& text = flip ? text_b : text_a;
    f.Write(text.data(), text.size());
    const size_t item_at = f.head.size() +
                           std::strlen("item_length=\r\nitem=") +
                           std::to_string(text.size()).size();
    const auto t0 = std::chrono::steady_clock::now();
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    buf.resize(static_cast<size_t>(st.st_size) + 1);
    if (read(fd, buf.data(), buf.size()) != st.st_size) std::abort();
    close(fd);
    // The item's line ends the file: its CR ends the text.
    buf[static_cast<size_t>(st.st_size) - 2] = '\0';
    const int32_t n = DecodeItem(buf.data() + item_at);
    state.SetIterationTime(Seconds(t0));
    if (n != static_cast<int32_t>(size)) std::abort();
  }
  Count(state, size);
}

// ---------------------------------------------------------------------------
// Peak memory of a 16 MiB put and get, each in a fresh process (this program
// run again in a role), so that no heap left over from other rows hides it.

constexpr size_t kPeakItem = 16u << 20;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The role: prints the peak above the size before the call, in KiB.
int PeakRole(const char* what) {
  zaridere::LibraryAttach();
  int rc = 0;
  {
    Session s("peak");
    std::string item = Bytes(kPeakItem, 3);
    s.Get("nothing");  // connected, paths made
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    if (std::strcmp(what, "put") == 0) {
      s.Put("item", item);
    } else if (s.Get("item") != static_cast<int32_t>(kPeakItem)) {
      rc = 1;
    }
    std::printf("%ld\n", StatusKb("VmHWM:") - before);
  }
  zaridere::LibraryDetach();
  return rc;
}

double PeakOf(const char* what) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string cmd = std::string("'") + self + "' --peak-role " + what;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long kb = -1;
  if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
  if (pclose(p) != 0) return -1;
  return kb * 1024.0 / kPeakItem;
}

void BM_PeakMemory(benchmark::State& state) {
  // Keeps the session (and its file) alive between the two processes.
  Session keeper("peak");
  double put = 0;
  double get = 0;
  for (auto _ : state) {
    put = PeakOf("put");
    get = PeakOf("get");
  }
  if (put < 0 || get < 0) state.SkipWithError("peak not measured");
  state.counters["put_x_item"] = put;
  state.counters["get_x_item"] = get;
}

// ---------------------------------------------------------------------------

// Rows whose session file passes this size take few iterations.
constexpr int64_t kLargeFile = 16 << 20;

template <void (*Fn)(benchmark::State&)>
void Register(const char* name, bool manual_time) {
  for (int64_t size : {64, 4096, 65536, 1 << 20}) {
    for (int64_t items : {1, 10, 100, 1000, 10000}) {
      if (items == 10000 && size != 64) continue;
      if (size == (1 << 20) && items > 100) continue;
      auto* b = benchmark::RegisterBenchmark(name, Fn);
      b->Args({size, items})->ArgNames({"bytes", "items"});
      b->Unit(benchmark::kMicrosecond);
      if (manual_time) b->UseManualTime();
      // A file of 1.3 times the items' bytes (base64 and keys).
      if (size * items * 4 / 3 > kLargeFile) b->Iterations(3);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-role") == 0) {
    return PeakRole(argv[2]);
  }
  g_dir = zaridere::bench::MakeBenchWorld("zaridere-bench");
  zaridere::LibraryAttach();
  Register<BM_Put>("BM_Put", false);
  Register<BM_SqlitePut>("BM_SqlitePut", false);
  Register<BM_FloorPut>("BM_FloorPut", false);
  Register<BM_Get>("BM_Get", false);
  Register<BM_SqliteGet>("BM_SqliteGet", false);
  Register<BM_FloorGet>("BM_FloorGet", false);
  Register<BM_GetAfterOther>("BM_GetAfterOther", true);
  Register<BM_GetAfterOwn>("BM_GetAfterOwn", true);
  Register<BM_SqliteGetAfterOwn>("BM_SqliteGetAfterOwn", true);
  Register<BM_SqliteGetAfterOther>("BM_SqliteGetAfterOther", true);
  Register<BM_FloorGetAfterOther>("BM_FloorGetAfterOther", true);
  for (int64_t size : {64, 4096, 65536, 1 << 20}) {
    benchmark::RegisterBenchmark("BM_PutSame", BM_PutSame)
        ->Args({size, 10})
        ->ArgNames({"bytes", "items"})
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_PeakMemory", BM_PeakMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zaridere::LibraryDetach();
  return zaridere::bench::RemoveBenchWorld(g_dir) ? 0 : 1;
}
