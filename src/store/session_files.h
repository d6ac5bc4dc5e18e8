// SPDX-License-Identifier: MIT
// The session's files: where they live, what they are named, the keys that
// make a file a session, the creation of a session, and the removal of the
// sessions that no process holds any more. Nothing here counts links.
#ifndef ZARIDERE_STORE_SESSION_FILES_H_
#define ZARIDERE_STORE_SESSION_FILES_H_

#include <cstdint>

#include "common/platform.h"
#include "common/sm_string.h"

namespace zaridere {

inline constexpr char kServerSection[] = "session info";
inline constexpr char kLinkCountKey[] = "linkcount";
// Written into a session file when the session is created, in a section no
// service can have (service sections escape '%').
inline constexpr char kSessionTagSection[] = "%session";
inline constexpr char kSessionTagKey[] = "tag";
// Beside the tag: the stem of the server file of the session's host.
inline constexpr char kSessionServerKey[] = "server";
// Beside the tag: the epoch of the holders' record that the session's
// holders lock their liveness in (platform::HoldSession), as 16 hex digits.
inline constexpr char kSessionHoldersKey[] = "holders";
// The host's index of its session files, "<server file stem>.svi": one key
// per session id in this section, whose value is the session's tag, so
// that a first opener finds the host's sessions that no server file names
// without reading every session file of every host.
inline constexpr char kIndexSection[] = "sessions";
inline constexpr char kDefaultService[] = "default";

// The session directory that a SessionData constructed now would use, or
// absent when there is no base folder. Creates nothing and reports nothing.
SmString SessionDirectoryPath();

// Creates the session directory when missing (telling the user when it
// cannot be created) and reports which directory is used.
void MakeSessionDirectory(const SmString& directory);

// A counter's text as a bounded number: what the profile services read,
// taken as a signed 32-bit number, so no stored text can make it overflow.
int32_t CounterValue(const char* text);

// The host's server file; false when the directory or the host is missing.
bool ServerFileAt(const SmString& directory, const SmString& host,
                  SmString* path);
// The host's session index; false as for ServerFileAt.
bool IndexFileAt(const SmString& directory, const SmString& host,
                 SmString* path);
// The file of session `id`.
bool SessionFileName(const SmString& directory, int32_t id, SmString* path);

// Drops the index entry of session `id` while it still holds `tag`, so that
// a session that took the number meanwhile keeps its own.
void Unindex(const SmString& directory, const SmString& host, int32_t id,
             const char* tag);

// The session's tag from its file: true with the tag (absent when the file
// has none), false when the file could not be read for want of memory.
bool ReadSessionTag(const SmString& file, SmString* tag);
// Whether the file still carries `tag`; true when it cannot be read, since
// then nothing says otherwise.
bool StillTagged(const SmString& file, const SmString& tag);

// The epoch that a probe of the holders of the session in `file` is to be
// asked with (platform::ProbeSessionHolders): the one its %session section
// recorded, or, for a file in the plain layout (no %session key at all:
// written by hand or by another program, or stripped of its section), that
// of the holders' record as it stands now. 0 when there is none to trust,
// and then no probe answers "no holder". *plain (may be null) tells which
// layout the file has. False when the file could not be read.
bool ProbeEpochOf(const SmString& directory, const SmString& file,
                  uint64_t* epoch, bool* plain = nullptr);

// How the host's first opener judges the holders of session `id` in
// `file`: the platform's probe, asked with the epoch ProbeEpochOf gives.
// kNone only where that probe shows that no holder lives; kUnknown when
// the file cannot be read or gives no epoch to ask with. Only a session
// judged kNone is ever taken away by the library.
platform::SessionHolders JudgeHolders(const SmString& directory,
                                      const SmString& file, int32_t id);

// The session id the server file names for `section`: true with *id (0
// when it names none or is missing), false when it could not be read.
bool ReadServerEntry(const char* server_file, const char* section, int32_t* id);

// Makes a new session of the service `section` of `host` and names it in
// the server file, unless the server file names one other than `stale_id`
// already (that one is answered then). 0 when none could be made.
// `created` (may be null) tells whether this call made the session; `hold`
// (may be null) receives the hold that a session made by this call was made
// under; without it the hold is given back. `claim` (may be null) receives
// the claim of that session's file, for a caller who may still have to take
// the session back (platform::RemoveClaimedFile) or else keeps it; without
// it the file is kept. A session that cannot be finished is taken back
// through its claim, which needs no descriptor and no memory.
int32_t CreateSession(const SmString& directory, const SmString& host,
                      const char* server_file, const char* section,
                      int32_t stale_id, bool* created = nullptr,
                      platform::SessionHold* hold = nullptr,
                      platform::FileClaim* claim = nullptr);

// After the last link of one of the host's sessions was given back: when
// no process holds the host's lock any more (this call makes it afresh, as
// a first opener does, and holds it from the start) and the host names no
// session, in its server file or its index, both files go, as the host's
// next first opener would remove the server file anyway. A host that
// someone else holds or binds meanwhile keeps them.
void RemoveUnusedHostFiles(const SmString& directory, const SmString& host);

// With the host lock held, as the host's first opener: removes the
// sessions of the host that no process holds any more (and the server
// file once it names none), keeping every session a holder may still
// have, then the host's sessions that no server file names and no process
// holds, and the empty session files of the folder (claims that were never
// finished) that no process can still be finishing.
void RemoveStaleServerFile(const SmString& directory, const SmString& host,
                           const char* server_file);

// How often a process looks for abandoned claims at a first opener (see
// session_files.cc); tests that plant claims set 0, for every first opener.
// Answers the interval before.
int64_t SetClaimSweepIntervalForTesting(int64_t seconds);

}  // namespace zaridere

#endif  // ZARIDERE_STORE_SESSION_FILES_H_
