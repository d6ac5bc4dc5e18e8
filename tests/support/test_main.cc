// SPDX-License-Identifier: MIT
// The main of every test program: runs a child role when asked to, else the
// GoogleTest suite inside a private world (POSIX: fresh XDG folders, so
// tests never touch the user's sessions, registry store or log).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/world.h"

namespace zaridere::test {
namespace {
std::map<std::string, RoleFunction>& Roles() {
  static std::map<std::string, RoleFunction> roles;
  return roles;
}
}  // namespace

RoleRegistrar::RoleRegistrar(const char* name, RoleFunction fn) {
  Roles()[name] = fn;
}

int TimeoutMultiplier() {
  const char* m = std::getenv("ZARIDERE_TIMEOUT_MULTIPLIER");
  int v = m != nullptr ? std::atoi(m) : 1;
  return v > 0 ? v : 1;
}

}  // namespace zaridere::test

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--zr-role") == 0) {
    auto& roles = zaridere::test::Roles();
    auto it = roles.find(argv[2]);
    if (it == roles.end()) {
      std::fprintf(stderr, "unknown role %s\n", argv[2]);
      return 125;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  zaridere::test::EnterPrivateWorld();
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  zaridere::test::LeavePrivateWorld();
  return rc;
}
