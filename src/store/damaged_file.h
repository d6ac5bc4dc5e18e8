// SPDX-License-Identifier: MIT
// Files of ours that the platform refuses to read because they are
// damaged (far larger than any we write, or full of holes): the store
// tells the user which file it is, once per process and file, since every
// call that needs it fails the same way until someone removes it.
#ifndef ZARIDERE_STORE_DAMAGED_FILE_H_
#define ZARIDERE_STORE_DAMAGED_FILE_H_

#include <cstdint>

namespace zaridere {

// After a read of `file` failed with `error`: reports the file when the
// error says that it is damaged. Answers whether it is.
bool NoteReadFailure(const char* file, uint32_t error);

// Reads `file` once to learn whether it is damaged, and reports it as
// NoteReadFailure does; for the callers whose own reads take an unreadable
// file for a missing one. A missing or sound file answers false.
bool ReportIfDamaged(const char* file);

}  // namespace zaridere

#endif  // ZARIDERE_STORE_DAMAGED_FILE_H_
