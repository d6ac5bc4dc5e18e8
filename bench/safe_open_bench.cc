// SPDX-License-Identifier: MIT
// Opening a file below the checked base folder, the step under every read
// and write of a session file, beside:
//   floor: the same openat2 (beneath the base's descriptor, through no link)
//          + fstat + close, done by hand;
//   peer:  SQLite opening and closing a database file read-only (its
//          connection set-up included), the nearest open a peer makes.
// With 1 and 8 threads on the same file, since every thread of a process
// takes the same base.
// The folder lives on tmpfs (/dev/shm) unless ZARIDERE_BENCH_DIR names
// another.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform.h"
#include "platform/posix/safe_open.h"

namespace {

namespace platform = zaridere::platform;
namespace safe_open = zaridere::platform::safe_open;

struct World {
  std::string base;
  std::string file;
  std::string db;
  int base_fd = -1;
};

// Never destroyed, so that the clean-up at exit still finds it.
const World& TheWorld() {
  static const World& w = *[] {
    auto* made = new World;
    World& w = *made;
    const char* env = std::getenv("ZARIDERE_BENCH_DIR");
    w.base = std::string(env != nullptr ? env : "/dev/shm") +
             "/zaridere-safe-open-bench-" + std::to_string(getpid());
    if (mkdir(w.base.c_str(), 0700) != 0 ||
        mkdir((w.base + "/Temp").c_str(), 0700) != 0 ||
        safe_open::AdoptBase(w.base) != platform::kErrorSuccess) {
      std::fprintf(stderr, "cannot make %s\n", w.base.c_str());
      std::exit(1);
    }
    w.file = w.base + "/Temp/1.svc";
    int fd = open(w.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "[svc]\r\n", 7) != 7) std::exit(1);
    close(fd);
    w.db = w.base + "/Temp/peer.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(w.db.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB)", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      std::exit(1);
    }
    sqlite3_close(db);
    w.base_fd = open(w.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w.base_fd < 0) std::exit(1);
    std::atexit([] {
      const World& done = TheWorld();
      unlink(done.file.c_str());
      unlink(done.db.c_str());
      rmdir((done.base + "/Temp").c_str());
      rmdir(done.base.c_str());
    });
    return made;
  }();
  return w;
}

void OpenFloor(benchmark::State& state) {
  const World& w = TheWorld();
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (auto _ : state) {
    long fd = syscall(SYS_openat2, w.base_fd, "Temp/1.svc", &how, sizeof how);
    struct stat st {};
    if (fd < 0 || fstat(static_cast<int>(fd), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      state.SkipWithError("floor open failed");
      break;
    }
    close(static_cast<int>(fd));
  }
}

void SafeOpen(benchmark::State& state) {
  const World& w = TheWorld();
  for (auto _ : state) {
    int fd = safe_open::Open(w.file.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    close(fd);
  }
}

void SqliteOpen(benchmark::State& state) {
  const World& w = TheWorld();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      state.SkipWithError("sqlite open failed");
      break;
    }
    sqlite3_close(db);
  }
}

BENCHMARK(OpenFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SafeOpen)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SqliteOpen)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
