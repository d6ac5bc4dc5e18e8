// SPDX-License-Identifier: MIT
// Profile reads and writes on files of 10 to 10,000 keys, each beside its
// system-call floor on the same file in the same run:
//   read floor:  open + read + close of the file;
//   write floor: write the same bytes to a temporary file + rename it over.
// A read of an unchanged file is one stat() and an index lookup, so its
// time should not grow with the file; a write writes the whole file, so its
// floor does.
// The files live on tmpfs (/dev/shm) unless ZARIDERE_BENCH_DIR names another
// folder, as session files do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_world.h"
#include "common/platform.h"
#include "platform/posix/atomic_file.h"

namespace {

namespace platform = zaridere::platform;

std::string Folder() {
  static std::string folder =
      zaridere::bench::MakeBenchWorld("zaridere-profile-bench");
  return folder;
}

std::string KeyName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "item%04d", i);
  return buf;
}

// A session-like file: one section, `keys` keys of 12-byte values.
std::string MakeFile(int keys) {
  std::string path = Folder() + "/f" + std::to_string(keys) + ".svc";
  std::string bytes = "[svc]\r\n";
  for (int i = 0; i < keys; ++i) {
    bytes += KeyName(i) + "=value-" + std::to_string(100000 + i) + "\r\n";
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(1);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

std::string Slurp(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

void ReadFloor(benchmark::State& state) {
  std::string path = MakeFile(static_cast<int>(state.range(0)));
  std::vector<char> buf(Slurp(path).size() + 1);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    benchmark::DoNotOptimize(n);
  }
}

void Read(benchmark::State& state, bool cache) {
  int keys = static_cast<int>(state.range(0));
  std::string path = MakeFile(keys);
  platform::atomic_file::SetCacheEnabled(cache);
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back(KeyName(i));
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    // Every key in turn: on average half the file is looked through.
    uint32_t n = platform::GetProfileString("svc", names[i].c_str(), "", buf,
                                            sizeof buf, path.c_str());
    if (n == 0) state.SkipWithError("key not found");
    if (++i == names.size()) i = 0;
  }
  platform::atomic_file::SetCacheEnabled(true);
}

void ReadCached(benchmark::State& state) { Read(state, true); }
void ReadUncached(benchmark::State& state) { Read(state, false); }

// Puts a new inode with the same bytes in place of the file, as another
// process's write would, so that the next call finds its snapshot stale.
class Replacer {
 public:
  explicit Replacer(const std::string& path)
      : path_(path), temp_(path + ".other"), bytes_(Slurp(path)) {}
  void Replace() {
    int fd =
        open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n = write(fd, bytes_.data(), bytes_.size());
    close(fd);
    benchmark::DoNotOptimize(n);
    rename(temp_.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  std::string temp_;
  std::string bytes_;
};

// A read or write right after another process replaced the file: the cache
// is on, but its snapshot is stale. The replacement is not timed; the floors
// beside these rows do the same untimed replacement, so that the pause costs
// the same on both sides. (The reader's stale snapshot holds the replaced
// inode, so the release of that inode moves from the other process's rename,
// untimed here, into the timed call.)
void Changed(benchmark::State& state, bool writes, bool floor) {
  int keys = static_cast<int>(state.range(0));
  std::string path = MakeFile(keys);
  Replacer other(path);
  std::string bytes = Slurp(path);
  std::vector<char> buf(bytes.size() + 1);
  std::string temp = path + ".floor";
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back(KeyName(i));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    other.Replace();
    state.ResumeTiming();
    bool ok = true;
    if (floor && writes) {
      int fd =
          open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ok = write(fd, bytes.data(), bytes.size()) > 0;
      close(fd);
      rename(temp.c_str(), path.c_str());
    } else if (floor) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ok = read(fd, buf.data(), buf.size()) > 0;
      close(fd);
    } else if (writes) {
      ok = platform::WriteProfileString("svc", names[i].c_str(), "value-CCCCCC",
                                        path.c_str());
    } else {
      ok = platform::GetProfileString("svc", names[i].c_str(), "", buf.data(),
                                      64, path.c_str()) > 0;
    }
    if (!ok) state.SkipWithError("call failed");
    if (++i == names.size()) i = 0;
  }
}

void ReadFloorChanged(benchmark::State& state) { Changed(state, false, true); }
void WriteFloorChanged(benchmark::State& state) { Changed(state, true, true); }
void ReadChanged(benchmark::State& state) { Changed(state, false, false); }
void WriteChanged(benchmark::State& state) { Changed(state, true, false); }

// The length and text of an item, as one get reads them.
void ReadTwoKeys(benchmark::State& state) {
  int keys = static_cast<int>(state.range(0));
  std::string path = MakeFile(keys);
  std::string a = KeyName(keys / 2);
  std::string b = KeyName(keys / 2 + 1 < keys ? keys / 2 + 1 : 0);
  const char* names[] = {a.c_str(), b.c_str()};
  for (auto _ : state) {
    char* values[2];
    platform::GetProfileStrings("svc", names, 2, values, nullptr, path.c_str());
    if (values[0] == nullptr) state.SkipWithError("key not found");
    platform::Free(values[0]);
    platform::Free(values[1]);
  }
}

// A child process that writes one key of the file whenever it is asked to,
// with this library, as another process of the session would.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
    if (pipe(ask_) != 0 || pipe(done_) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(ask_[1]);
      close(done_[0]);
      char c;
      uint64_t round = 0;
      while (read(ask_[0], &c, 1) == 1) {
        const char* v = (++round & 1) ? "value-DDDDDD" : "value-EEEEEE";
        bool ok =
            platform::WriteProfileString("svc", "item0000", v, path.c_str());
        if (write(done_[1], ok ? "1" : "0", 1) != 1) break;
      }
      _exit(0);
    }
    close(ask_[0]);
    close(done_[1]);
  }
  ~OtherWriter() {
    close(ask_[1]);
    close(done_[0]);
    waitpid(pid_, nullptr, 0);
  }
  bool Write() {
    char c = 0;
    return write(ask_[1], "w", 1) == 1 && read(done_[0], &c, 1) == 1 &&
           c == '1';
  }

 private:
  int ask_[2];
  int done_[2];
  pid_t pid_ = -1;
};

// The first read after another process of the session wrote the file (not
// timed): the reader's snapshot is stale, and the new version is young.
void AfterOtherWriter(benchmark::State& state, bool floor) {
  int keys = static_cast<int>(state.range(0));
  std::string path = MakeFile(keys);
  OtherWriter other(path);
  std::vector<char> buf(Slurp(path).size() + 64);
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back(KeyName(i));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!other.Write()) state.SkipWithError("other write failed");
    state.ResumeTiming();
    bool ok;
    if (floor) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ok = read(fd, buf.data(), buf.size()) > 0;
      close(fd);
    } else {
      ok = platform::GetProfileString("svc", names[i].c_str(), "", buf.data(),
                                      64, path.c_str()) > 0;
    }
    if (!ok) state.SkipWithError("read failed");
    if (++i == names.size()) i = 0;
  }
}

void ReadFloorAfterOtherWriter(benchmark::State& state) {
  AfterOtherWriter(state, true);
}
void ReadAfterOtherWriter(benchmark::State& state) {
  AfterOtherWriter(state, false);
}

void WriteFloor(benchmark::State& state) {
  std::string path = MakeFile(static_cast<int>(state.range(0)));
  std::string bytes = Slurp(path);
  std::string temp = path + ".floor";
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n = write(fd, bytes.data(), bytes.size());
    close(fd);
    rename(temp.c_str(), path.c_str());
    benchmark::DoNotOptimize(n);
  }
}

void Write(benchmark::State& state, bool cache) {
  int keys = static_cast<int>(state.range(0));
  std::string path = MakeFile(keys);
  platform::atomic_file::SetCacheEnabled(cache);
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back(KeyName(i));
  // Two values of one length, so that the file keeps its size.
  const char* values[] = {"value-AAAAAA", "value-BBBBBB"};
  size_t i = 0;
  size_t round = 0;
  for (auto _ : state) {
    if (!platform::WriteProfileString("svc", names[i].c_str(),
                                      values[round & 1], path.c_str())) {
      state.SkipWithError("write failed");
    }
    if (++i == names.size()) {
      i = 0;
      ++round;
    }
  }
  platform::atomic_file::SetCacheEnabled(true);
}

void WriteCached(benchmark::State& state) { Write(state, true); }
void WriteUncached(benchmark::State& state) { Write(state, false); }

#define SIZES Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
BENCHMARK(ReadFloor)->SIZES;
BENCHMARK(ReadCached)->SIZES;
BENCHMARK(ReadUncached)->SIZES;
BENCHMARK(ReadFloorChanged)->SIZES;
BENCHMARK(ReadChanged)->SIZES;
BENCHMARK(ReadFloorAfterOtherWriter)->SIZES;
BENCHMARK(ReadAfterOtherWriter)->SIZES;
BENCHMARK(ReadTwoKeys)->SIZES;
BENCHMARK(WriteFloor)->SIZES;
BENCHMARK(WriteCached)->SIZES;
BENCHMARK(WriteUncached)->SIZES;
BENCHMARK(WriteFloorChanged)->SIZES;
BENCHMARK(WriteChanged)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return zaridere::bench::RemoveBenchWorld(Folder()) ? 0 : 1;
}
