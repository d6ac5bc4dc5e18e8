// SPDX-License-Identifier: MIT
// Locks taken from outside the library, as another process of ours holds
// them (POSIX).
#ifndef ZARIDERE_TESTS_SUPPORT_OUTSIDE_LOCK_H_
#define ZARIDERE_TESTS_SUPPORT_OUTSIDE_LOCK_H_

#include <string>

namespace zaridere::test {

// Opens the named object's lock file `path` and takes its one count (the
// write lock on byte 2, as a holder of a host lock does), trying for about
// two seconds. Answers the descriptor, which holds the lock until it is
// closed, or -20 when the file cannot be opened and -21 when the count is
// not had.
int HoldCountFromOutside(const std::string& path);

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_OUTSIDE_LOCK_H_
