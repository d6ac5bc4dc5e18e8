// SPDX-License-Identifier: MIT
// Files as signals between a test and its children.
#ifndef ZARIDERE_TESTS_SUPPORT_SIGNALS_H_
#define ZARIDERE_TESTS_SUPPORT_SIGNALS_H_

#include <string>

namespace zaridere::test {

// Creates the file `dir/name` (its content: `text`).
void Signal(const std::string& dir, const std::string& name,
            const std::string& text = "1");
// Waits until `dir/name` exists, at most timeout_ms (scaled by
// TimeoutMultiplier). True when it appeared.
bool AwaitSignal(const std::string& dir, const std::string& name,
                 int timeout_ms = 30000);

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_SIGNALS_H_
