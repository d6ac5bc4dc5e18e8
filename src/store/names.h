// SPDX-License-Identifier: MIT
// Host, service and item names are caller input. They become file names,
// kernel object names, profile sections and keys, so they are mapped before
// use: ordinary names map to themselves, and every byte that would change
// what a path or a profile line means is written as "%xx" (lower-case hex;
// '%' itself included, so the mapping is one-to-one). Every name keeps the
// characters of a double-byte code page whole: a byte from 0x80 up that ends
// an odd run of such bytes right before a mapped byte from 0x40 up is mapped
// too, and so is, byte by byte, what the process's ANSI code page cannot
// carry (platform::CarriedCharLength: none under code page 1252 and on
// POSIX), so that a mapped name reaches the system unchanged. When memory runs
// out, every name comes back empty, which each caller takes for a failure.
#ifndef ZARIDERE_STORE_NAMES_H_
#define ZARIDERE_STORE_NAMES_H_

#include "common/sm_string.h"

namespace zaridere {

// For the host: the server file's name and the host lock's name. Mapped:
// control bytes, / \ : * ? " < > | %, leading and trailing blanks and dots,
// the names "." and "..", and reserved device names (con, nul, com1, ...),
// whose first byte is mapped.
SmString FileSafeName(const char* name);

// The server file's name without its ".svr", for the host: FileSafeName,
// and where the platform limits a file name's bytes and the name would pass
// that limit with ".svr", the readable start of it and a digest of the whole
// (ShortenedName), so every host that Windows can store is stored. Names
// that fit are never changed.
SmString ServerFileStem(const char* host);

// The name of the host lock and the base of the host's files mutex name:
// FileSafeName with its letter case folded as the platform's file names
// ignore it (platform::FoldNameCase), so two hosts that share a server file
// always share its lock. ASCII hosts, which Bind has lower-cased, keep
// FileSafeName exactly.
SmString HostLockName(const char* host);

// The name of the mutex that guards the host's files:
// "ZaridereSessionFiles_" and HostLockName. When that passes
// platform::kLongestSyncName bytes (a host near the longest lock name), it
// keeps its start and ends in a digest of the whole (ShortenedName), so
// every host whose lock can be made has its files mutex too. Empty only
// when memory is exhausted.
SmString HostFilesMutexName(const char* host);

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
