// SPDX-License-Identifier: MIT
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/world.h"

namespace zaridere::test {

// There is no private world here: WorldRoot stays empty and fresh directories go under the
// temporary path.
void EnterPrivateWorld() {}
void LeavePrivateWorld() {}
std::string WorldRoot() { return ""; }

namespace {
// Process ids repeat between runs under Wine, so names also carry the
// run's start time.
const std::string& RunStamp() {
  // Computed on first use and then fixed, so names made by one process share a stamp.
  static const std::string stamp = [] {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    unsigned long long t =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
        ft.dwLowDateTime;
    // FILETIME counts 100 ns units, so dividing by 10000 gives milliseconds; the modulo keeps the
    // last eight digits, and 12345678901 ms becomes 45678901.
    return std::to_string(GetCurrentProcessId()) + "t" +
           std::to_string((t / 10000) % 100000000);
  }();
  return stamp;
}
}  // namespace

std::string FreshDirectory(const std::string& tag) {
  static std::atomic<int> counter{0};
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  for (;;) {
    // GetTempPathA ends its result with a backslash, so none is added.
    std::string dir = std::string(tmp) + "zr-" + tag + "-" + RunStamp() + "-" +
                      std::to_string(counter++);
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
  }
}

std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  return tag + RunStamp() + "x" + std::to_string(counter++);
}

}  // namespace zaridere::test
