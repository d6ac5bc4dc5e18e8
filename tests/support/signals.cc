// SPDX-License-Identifier: MIT
#include "support/signals.h"

#include <cstdio>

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
  return true;
}

}  // namespace zaridere::test
