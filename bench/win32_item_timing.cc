// SPDX-License-Identifier: MIT
// Windows target (run under Wine): a put plus a get of one item in a
// 10-item session, beside the bare profile pair the same work would take
// at the least, WritePrivateProfileStringA + GetPrivateProfileStringA of
// one key in a file of the same size, in the same run and folder. Every
// put changes the stored value (two values of the same size, in turn).
// Google Benchmark is not built for this target, so the program times
// itself and prints one table row per item size:
//   wine build/win-bench/bin/win32_item_timing.exe [rounds]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/library.h"
#include "bench_items.h"
#include "zaridere/zaridere.h"

namespace {

constexpr int kItems = 10;
constexpr int kCallsPerRound = 40;

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency.QuadPart;
}

using zaridere::bench::Bytes;
using zaridere::bench::StoredText;

struct Handle : zaridere::bench::BoundRecord {
  Handle() : BoundRecord("winbench", "svc") {}
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per put + get, one round.
double OursRound(Handle& s, const std::string& a, const std::string& b) {
  const double t0 = Now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    s.Put("item", i % 2 == 0 ? a : b);
    if (s.Get("item") != static_cast<int32_t>(a.size())) {
      std::fprintf(stderr, "item not delivered\n");
      std::exit(1);
    }
  }
  return (Now() - t0) * 1e6 / kCallsPerRound;
}

// Microseconds per bare write + read of one key, one round.
double BareRound(const std::string& file, const std::string& a,
                 const std::string& b) {
  std::vector<char> buf(std::max(a.size(), b.size()) + 64);
  const double t0 = Now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    const std::string& value = i % 2 == 0 ? a : b;
    WritePrivateProfileStringA("svc", "item", value.c_str(), file.c_str());
    DWORD n =
        GetPrivateProfileStringA("svc", "item", "", buf.data(),
                                 static_cast<DWORD>(buf.size()), file.c_str());
    if (n != value.size()) {
      std::fprintf(stderr, "bare read gave %lu bytes of %zu\n",
                   static_cast<unsigned long>(n), value.size());
      std::exit(1);
    }
  }
  return (Now() - t0) * 1e6 / kCallsPerRound;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  zaridere::LibraryAttach();
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  const std::string bare_file = std::string(tmp) + "zaridere-bare-" +
                                std::to_string(GetCurrentProcessId()) + ".ini";
  std::printf("| item | put + get | bare write + read | ratio |\n");
  std::printf("|---|---|---|---|\n");
  for (size_t size : {size_t{64}, size_t{4096}}) {
    const std::string a = Bytes(size, 1);
    const std::string b = Bytes(size, 2);
    Handle s;
    for (int i = 1; i < kItems; ++i) {
      s.Put(("filler" + std::to_string(i)).c_str(), a);
    }
    s.Put("item", a);
    // The bare file holds the same keys and values as the session file.
    DeleteFileA(bare_file.c_str());
    const std::string text_a = StoredText(a);
    const std::string text_b = StoredText(b);
    const std::string length = std::to_string(text_a.size());
    WritePrivateProfileStringA("svc", "linkcount", "1", bare_file.c_str());
    for (int i = 1; i < kItems; ++i) {
      const std::string key = "filler" + std::to_string(i);
      WritePrivateProfileStringA("svc", (key + "_length").c_str(),
                                 length.c_str(), bare_file.c_str());
      WritePrivateProfileStringA("svc", key.c_str(), text_a.c_str(),
                                 bare_file.c_str());
    }
    WritePrivateProfileStringA("svc", "item_length", length.c_str(),
                               bare_file.c_str());
    WritePrivateProfileStringA("svc", "item", text_a.c_str(),
                               bare_file.c_str());
    std::vector<double> ours;
    std::vector<double> bare;
    OursRound(s, a, b);  // warm-up
    BareRound(bare_file, text_a, text_b);
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(OursRound(s, a, b));
      bare.push_back(BareRound(bare_file, text_a, text_b));
    }
    const double o = Median(ours);
    const double f = Median(bare);
    std::printf("| %s | %.0f us | %.0f us | %.2fx |\n",
                size == 64 ? "64 B" : "4 KiB", o, f, o / f);
  }
  DeleteFileA(bare_file.c_str());
  zaridere::LibraryDetach();
  return 0;
}
