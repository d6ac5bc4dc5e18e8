// SPDX-License-Identifier: MIT
// Named semaphore and mutex round trips, each beside its floor measured in
// the same run: a bare OFD lock and unlock of one byte of a file.
//
// "Contended" runs have a second process doing the same round trips on the
// same object (or byte) for as long as the benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_world.h"
#include "common/platform.h"

namespace {

using namespace zaridere::platform;

std::string g_world;

int BareLock(int fd, int cmd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl);
}

int OpenBareFile() {
  return open((g_world + "/bare").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// A second process that takes and gives back the object or byte until it
// is killed.
class Contender {
 public:
  template <typename Loop>
  explicit Contender(Loop loop) {
    pid_ = fork();
    if (pid_ == 0) {
      loop();
      _exit(0);
    }
    usleep(20000);  // let it start contending
  }
  ~Contender() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

void BareLoop() {
  int fd = OpenBareFile();
  for (;;) {
    BareLock(fd, F_OFD_SETLKW, F_WRLCK);
    BareLock(fd, F_OFD_SETLK, F_UNLCK);
  }
}

void SemaphoreLoop(const char* name, uint32_t ms) {
  uint32_t error = 0;
  SyncHandle h = CreateSemaphore(name, 1, 1, &error);
  for (;;) {
    if (Wait(h, ms) == kWaitObject0) ReleaseSemaphore(h, 1, nullptr);
  }
}

void BM_BareOfdLock(benchmark::State& state) {
  int fd = OpenBareFile();
  for (auto _ : state) {
    BareLock(fd, F_OFD_SETLK, F_WRLCK);
    BareLock(fd, F_OFD_SETLK, F_UNLCK);
  }
  close(fd);
}
BENCHMARK(BM_BareOfdLock);

void BM_SemaphoreWaitRelease(benchmark::State& state) {
  uint32_t error = 0;
  SyncHandle h = CreateSemaphore("bench-sem", 1, 1, &error);
  for (auto _ : state) {
    if (Wait(h, 3) != kWaitObject0) state.SkipWithError("wait failed");
    ReleaseSemaphore(h, 1, nullptr);
  }
  CloseSync(h);
}
BENCHMARK(BM_SemaphoreWaitRelease);

void BM_MutexWaitRelease(benchmark::State& state) {
  uint32_t error = 0;
  SyncHandle h = CreateMutex("bench-mutex", &error);
  for (auto _ : state) {
    if (Wait(h, 3) != kWaitObject0) state.SkipWithError("wait failed");
    ReleaseMutex(h);
  }
  CloseSync(h);
}
BENCHMARK(BM_MutexWaitRelease);

void BM_BareOfdLockContended(benchmark::State& state) {
  int fd = OpenBareFile();
  Contender other(BareLoop);
  for (auto _ : state) {
    BareLock(fd, F_OFD_SETLKW, F_WRLCK);
    BareLock(fd, F_OFD_SETLK, F_UNLCK);
  }
  close(fd);
}
BENCHMARK(BM_BareOfdLockContended)->UseRealTime();

void BM_SemaphoreWaitReleaseContended(benchmark::State& state) {
  uint32_t error = 0;
  SyncHandle h = CreateSemaphore("bench-sem-contended", 1, 1, &error);
  Contender other([] { SemaphoreLoop("bench-sem-contended", kInfinite); });
  for (auto _ : state) {
    if (Wait(h, kInfinite) != kWaitObject0) state.SkipWithError("failed");
    ReleaseSemaphore(h, 1, nullptr);
  }
  CloseSync(h);
}
BENCHMARK(BM_SemaphoreWaitReleaseContended)->UseRealTime();

// The library's own pattern on both sides: 3 ms waits, tried again when
// they run out.
void BM_SemaphoreTimedWaitReleaseContended(benchmark::State& state) {
  uint32_t error = 0;
  SyncHandle h = CreateSemaphore("bench-sem-timed", 1, 1, &error);
  Contender other([] { SemaphoreLoop("bench-sem-timed", 3); });
  int64_t timeouts = 0;
  for (auto _ : state) {
    uint32_t r;
    while ((r = Wait(h, 3)) == kWaitTimeout) ++timeouts;
    if (r != kWaitObject0) state.SkipWithError("failed");
    ReleaseSemaphore(h, 1, nullptr);
  }
  state.counters["timeouts"] = static_cast<double>(timeouts);
  CloseSync(h);
}
BENCHMARK(BM_SemaphoreTimedWaitReleaseContended)->UseRealTime();

void BM_SemaphoreOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t error = 0;
    CloseSync(CreateSemaphore("bench-open", 1, 1, &error));
  }
}
BENCHMARK(BM_SemaphoreOpenClose);

}  // namespace

int main(int argc, char** argv) {
  // A world of its own, so that the run touches no real session folder.
  g_world = zaridere::bench::MakeBenchWorld("zaridere-sync-bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return zaridere::bench::RemoveBenchWorld(g_world) ? 0 : 1;
}
