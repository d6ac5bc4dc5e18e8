// Host, service and item names are caller input. They become file names,
// kernel object names, profile sections and keys, so they are mapped before
// use: ordinary names map to themselves, and every byte that would change
// what a path or a profile line means is written as "%xx" (lower-case hex;
// '%' itself included, so the mapping is one-to-one).
#ifndef ZARIDERE_STORE_NAMES_H_
#define ZARIDERE_STORE_NAMES_H_

#include "common/sm_string.h"

namespace zaridere {

// For the host: the server file's name and the host lock's name. Mapped:
// control bytes, / \ : * ? " < > | %, leading and trailing blanks and dots,
// the names "." and "..", and reserved device names (con, nul, com1, ...),
// whose first byte is mapped.
SmString FileSafeName(const char* name);

// For the service: a key of the server file and a section of the session
// file. Mapped: control bytes (line breaks included), %, [ ] ; =, and
// leading and trailing blanks (the reader trims them).
SmString SectionSafeName(const char* name);

// For an item: its key in the session file. As SectionSafeName, and the
// name can never be a key the library uses itself: "linkcount" and any name
// ending in "_length" have a byte mapped, so no item write can reach a link
// count or another item's length.
SmString ItemKey(const char* name);

}  // namespace zaridere

#endif  // ZARIDERE_STORE_NAMES_H_
