// SPDX-License-Identifier: MIT
#include "support/signals.h"

#include <cstdio>
#include <fstream>

#include "support/child.h"
#include "support/session_files.h"

namespace zaridere::test {

void Signal(const std::string& dir, const std::string& name,
            const std::string& text) {
  // Written under another name first, so a waiter never sees it half done.
  std::string path = dir + Sep() + name;
  WriteFile(path + ".tmp", text);
  std::rename((path + ".tmp").c_str(), path.c_str());
}

bool AwaitSignal(const std::string& dir, const std::string& name,
                 int timeout_ms) {
  long long deadline = MonotonicMs() + 1LL * timeout_ms * TimeoutMultiplier();
  std::string path = dir + Sep() + name;
  while (!FileExists(path)) {
    if (MonotonicMs() > deadline) return false;
    SleepMs(1);
  }
  // Under Wine a file that was just renamed into place can, for a moment,
  // fail to open or read as empty in another process: wait until it reads
  // (an empty signal shows as empty for 100 ms on end).
  long long empty_until = MonotonicMs() + 100;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in.is_open() && in.peek() != std::ifstream::traits_type::eof()) {
      return true;
    }
    if (in.is_open() && MonotonicMs() > empty_until) return true;
    if (MonotonicMs() > deadline) return false;
    SleepMs(1);
  }
}

}  // namespace zaridere::test
