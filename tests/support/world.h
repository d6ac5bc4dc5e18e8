// SPDX-License-Identifier: MIT
#ifndef ZARIDERE_TESTS_SUPPORT_WORLD_H_
#define ZARIDERE_TESTS_SUPPORT_WORLD_H_

#include <string>

namespace zaridere::test {

// POSIX: makes a fresh temporary folder and points XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME and XDG_STATE_HOME into it (children inherit them).
// Windows: nothing (the Wine prefix is the test world).
void EnterPrivateWorld();
// Removes what EnterPrivateWorld made.
void LeavePrivateWorld();
// The world's root folder ("" on Windows).
std::string WorldRoot();

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_WORLD_H_
