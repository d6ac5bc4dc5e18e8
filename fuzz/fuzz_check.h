// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that stops the run with a message.
#ifndef ZARIDERE_FUZZ_FUZZ_CHECK_H_
#define ZARIDERE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

#endif  // ZARIDERE_FUZZ_FUZZ_CHECK_H_
