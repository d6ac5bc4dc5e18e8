// SPDX-License-Identifier: MIT
// Where the session files live.
#ifndef ZARIDERE_STORE_DIRECTORY_H_
#define ZARIDERE_STORE_DIRECTORY_H_

#include <cstddef>

namespace zaridere {

// The per-user low-integrity base folder: the roaming application-data
// folder cut before its first "Roaming" or "roaming", then
// "\LocalLow\Vuvezored". Answers the number of characters stored (cut to
// capacity - 1), or -1 when no buffer is given.
int LocalLowPath(char* buffer, size_t capacity);

// Derives the base from a given roaming folder (LocalLowPath's rule), so
// the rule can be checked on any path.
int LocalLowPathFrom(const char* roaming, char* buffer, size_t capacity);

// Creates every missing level of the path, outside in ("\" and "/" both
// separate levels; a run of separators counts as one). True when the path
// exists afterwards; false when a level cannot be created or the path is
// empty or null.
bool EnsureDirectory(const char* path);

}  // namespace zaridere

#endif  // ZARIDERE_STORE_DIRECTORY_H_
