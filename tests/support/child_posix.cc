// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/world.h"

namespace zaridere::test {

namespace {
// Empty until EnterPrivateWorld has run, and again read as "no private world" by LeavePrivateWorld
// and FreshDirectory.
std::string g_world;
}

void EnterPrivateWorld() {
  // mkdtemp fills in the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/zaridere-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_world = tmpl;
  for (const char* sub : {"/run", "/config", "/state"}) {
    mkdir((g_world + sub).c_str(), 0700);
  }
  // The last argument replaces values inherited from the user's environment; children started
  // later inherit the new ones.
  setenv("XDG_RUNTIME_DIR", (g_world + "/run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_world + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (g_world + "/state").c_str(), 1);
}

void LeavePrivateWorld() {
  if (g_world.empty() || std::getenv("ZARIDERE_KEEP_WORLD") != nullptr) return;
  std::string cmd = "rm -rf '" + g_world + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", g_world.c_str());
  }
}

std::string WorldRoot() { return g_world; }

std::string FreshDirectory(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::string base = g_world.empty() ? "/tmp" : g_world;
  for (;;) {
    std::string dir = base + "/" + tag + "-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++);
    // mkdir tests and claims the name in one step, so two processes can't both take it; a name
    // already taken moves on to the next number.
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
  }
}

std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The x keeps the two numbers apart: process 41 gives tag41x1, process 4 gives tag4x11.
  return tag + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

}  // namespace zaridere::test
