// SPDX-License-Identifier: MIT
#include "store/session_files.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/ascii.h"
#include "common/failure_note.h"
#include "common/os_generation.h"
#include "common/profile_number.h"
#include "common/random.h"
#include "report/report_error.h"
#include "store/damaged_file.h"
#include "store/directory.h"
#include "store/host_lock.h"
#include "store/names.h"

namespace zaridere {

namespace {

// Code page 949 texts of the message shown when the session directory
// cannot be created.
constexpr char kDirectoryFailedText[] =
    "\xBA\xB8\xBE\xC8\xBC\xBC\xBC\xC7\xC0\xBB \xB0\xFC\xB8\xAE\xC7\xCF\xB1\xE2"
    " \xC0\xA7\xC7\xD1 \xB5\xF0\xB7\xBA\xC5\xE4\xB8\xAE \xBB\xFD\xBC\xBA\xBF"
    "\xA1 \xBD\xC7\xC6\xD0\xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9 ";
constexpr char kDirectoryFailedCaption[] = "\xC1\xD6\xC0\xC7 !!";
constexpr uint32_t kDirectoryFailedStyle = 0x1021;

// One of the host's files in the session directory, named by its suffix;
// false when the directory or the host is missing.
bool HostFileAt(const SmString& directory, const SmString& host,
                const char* suffix, SmString* path) {
  if (directory.IsEmpty() || host.IsEmpty()) return false;
  SmString stem = ServerFileStem(host.Text());
  if (stem.IsEmpty()) return false;
  return path->Format("%s%c%s%s", directory.Text(), platform::PathSeparator(),
                      stem.Text(), suffix);
}

// A text that tells one session apart from every other that had the same
// id.
bool NewSessionTag(SmString* tag) {
  uint64_t bits = RandomBits();
  return tag->Format("%08lx%08lx", static_cast<unsigned long>(bits >> 32),
                     static_cast<unsigned long>(bits & 0xFFFFFFFFu));
}

// Whether no process holds the session in `file` any more, so that a first
// opener may take it away: only a probe that answers "none" says so. A file
// that is gone holds nothing to take away either.
bool NoHolderLeft(const SmString& directory, const SmString& file, int32_t id) {
  return !platform::PathExists(file.Text()) ||
         JudgeHolders(directory, file, id) == platform::SessionHolders::kNone;
}

void RemoveUnnamedSessions(const SmString& directory, const SmString& host,
                           bool had_server) {
  // Sessions of this host that no server file names any more (cut off by a
  // removed or replaced server file while their holders died) have no
  // holder left either. The host's index names every session file it made;
  // only a host whose index is gone while its server file was there (a
  // person removed it, or an older library made the sessions) has the
  // whole folder read for them.
  const SmString stem = ServerFileStem(host.Text());
  SmString index;
  if (stem.IsEmpty() || !IndexFileAt(directory, host, &index)) return;
  const bool indexed = platform::PathExists(index.Text());
  char* ids =
      indexed ? platform::GetProfileKeys(kIndexSection, index.Text()) : nullptr;
  if (indexed && ids == nullptr) return;  // no memory: left for later
  if (!indexed && !had_server) return;    // a host never used before
  char* names = indexed ? ids : platform::ListFiles(directory.Text(), ".svc");
  if (names == nullptr) return;
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    const int32_t id = static_cast<int32_t>(std::strtol(name, nullptr, 10));
    SmString file;
    if (id <= 0 || !SessionFileName(directory, id, &file)) continue;
    char* indexed_tag = nullptr;
    if (indexed) {
      const platform::ProfileKey key{kIndexSection, name};
      platform::GetProfileValues(&key, 1, &indexed_tag, nullptr, index.Text());
    }
    const platform::ProfileKey keys[2] = {
        {kSessionTagSection, kSessionServerKey},
        {kSessionTagSection, kSessionTagKey}};
    char* found[2] = {nullptr, nullptr};
    const bool read =
        platform::GetProfileValues(keys, 2, found, nullptr, file.Text());
    const bool ours =
        read && found[0] != nullptr && std::strcmp(found[0], stem.Text()) == 0;
    const bool same_session =
        ours && (!indexed || (found[1] != nullptr && indexed_tag != nullptr &&
                              std::strcmp(found[1], indexed_tag) == 0));
    if (!read) {
      // Left for a later first opener.
    } else if (!same_session) {
      // The number belongs to no session of this host any more, or to a
      // later one that indexed itself: this entry has nothing left to find.
      if (indexed) Unindex(directory, host, id, indexed_tag);
    } else if (NoHolderLeft(directory, file, id)) {
      if (platform::RemoveFile(file.Text()) && indexed) {
        Unindex(directory, host, id, indexed_tag);
      }
    }
    platform::Free(found[0]);
    platform::Free(found[1]);
    platform::Free(indexed_tag);
  }
  platform::Free(names);
}

// An empty session file is a claim that was never finished: its claimant
// made it and then could not go on (no descriptor or memory left, or it
// was killed). Nothing in it names its host, so every host's first opener
// looks at all of them. The host lock keeps out claimants of this host
// only; what tells a claim still being finished from an abandoned one is
// the claimant's session hold, taken before the file is made and given
// back only once the file is tagged or taken back. A file is removed only
// when the probe shows no holder, and only while its name still leads to
// the empty file that was judged, so a claim made again at that number
// after the probe stays.
//
// Such a look reads the status of every session file of the folder, which
// a process that binds host after host would pay at every bind (4.7 ms a
// bind beside 4,000 hosts, against 0.3 ms without it: bench/scale_bench
// BindNewHost). Abandoned claims are rare, so a process looks at most once
// in kClaimSweepSeconds, unless the folder is another than the one it
// looked at last.
constexpr int64_t kClaimSweepSeconds = 60;
std::atomic<int64_t> g_claim_sweep_seconds{kClaimSweepSeconds};
std::atomic<int64_t> g_last_claim_sweep{0};
std::atomic<size_t> g_last_claim_sweep_folder{0};

bool ClaimSweepDue(const SmString& directory) {
  const size_t folder = std::hash<std::string_view>{}(directory.Text());
  const int64_t now = platform::Now();
  const int64_t last = g_last_claim_sweep.load(std::memory_order_relaxed);
  if (g_last_claim_sweep_folder.load(std::memory_order_relaxed) == folder &&
      last != 0 && now >= last &&
      now - last < g_claim_sweep_seconds.load(std::memory_order_relaxed)) {
    return false;
  }
  g_last_claim_sweep.store(now, std::memory_order_relaxed);
  g_last_claim_sweep_folder.store(folder, std::memory_order_relaxed);
  return true;
}

void RemoveAbandonedClaims(const SmString& directory) {
  if (!ClaimSweepDue(directory)) return;
  platform::RemoveEmptyFiles(
      directory.Text(), ".svc", [&directory](const char* name) {
        const long id = std::strtol(name, nullptr, 10);
        SmString ours;
        SmString file;
        // Only a name the library makes (no sign, blank or leading zero).
        return id > 0 && id <= INT32_MAX && ours.Format("%ld.svc", id) &&
               std::strcmp(ours.Text(), name) == 0 &&
               SessionFileName(directory, static_cast<int32_t>(id), &file) &&
               JudgeHolders(directory, file, static_cast<int32_t>(id)) ==
                   platform::SessionHolders::kNone;
      });
}

// Whether `file` names no session: every key of `section` reads as id 0
// (`zeros`, the server file) or there is none (the index). A file that is
// there but cannot be read names something, as far as anyone can tell.
bool NamesNoSession(const char* file, const char* section, bool zeros) {
  // A null key reads nothing, but a file that is there and unreadable (or
  // damaged) still answers false.
  const platform::ProfileKey readable{section, nullptr};
  char* none = nullptr;
  if (!platform::GetProfileValues(&readable, 1, &none, nullptr, file)) {
    return false;
  }
  char* keys = platform::GetProfileKeys(section, file);
  if (keys == nullptr) return false;
  bool unused = true;
  for (const char* key = keys; unused && *key != '\0';
       key += std::strlen(key) + 1) {
    int32_t id = 0;
    unused = zeros && ReadServerEntry(file, key, &id) && id == 0;
  }
  platform::Free(keys);
  return unused;
}

}  // namespace

int64_t SetClaimSweepIntervalForTesting(int64_t seconds) {
  return g_claim_sweep_seconds.exchange(seconds);
}

SmString SessionDirectoryPath() {
  char base[256] = {};
  if (OsGeneration() == OsGen::kNt6OrLater) {
    LocalLowPath(base, sizeof base);
  } else {
    platform::WindowsDirectoryPath(base, sizeof base);
  }
  // Without a base folder there is no session directory at all, so no path
  // is ever built relative to the root or the current folder.
  SmString directory;
  if (base[0] != '\0') {
    directory.Format("%s%cTemp", base, platform::PathSeparator());
  }
  return directory;
}

void MakeSessionDirectory(const SmString& directory) {
  bool usable = true;
  if (OsGeneration() != OsGen::kNt6OrLater) {
    // The base folder is made (and checked) by the service that owns it;
    // only its Temp level is ours to add.
    char base[256] = {};
    usable = platform::WindowsDirectory(base, sizeof base) != 0;
  }
  const bool made = EnsureDirectory(directory.Text());
  const bool refused = !usable && failure::Refused();
  // The reason the platform noted, or at least the path.
  char detail[failure::kLongestNotedPath + 512];
  auto describe = [&] {
    if (failure::Describe(detail, sizeof detail) == failure::Kind::kNone) {
      std::snprintf(detail, sizeof detail, "%s",
                    directory.IsEmpty() ? "" : directory.Text());
    }
  };
  if (!made) {
    describe();
    platform::ShowMessage(kDirectoryFailedText, kDirectoryFailedCaption,
                          kDirectoryFailedStyle, detail);
  } else if (refused) {
    // A folder that is there but refused (a symbolic link, another
    // user's) makes no message above, while every connect fails: say so,
    // once per process.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      describe();
      char line[sizeof detail + 128];
      std::snprintf(line, sizeof line,
                    "zaridere: the session folder cannot be used: %s; no "
                    "session connects until it is mended (zaridere doctor "
                    "tells how)",
                    detail);
      platform::WriteDiagnosticLine(line);
    }
  }
  ReportError(kAppIdSelf, 0, directory.Text());
}

// A counter's text as a bounded number: what the profile services read,
// taken as a signed 32-bit number, so no stored text can make it overflow.
int32_t CounterValue(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int32_t>(ParseProfileNumber(text));
}

// The host's server file.
bool ServerFileAt(const SmString& directory, const SmString& host,
                  SmString* path) {
  return HostFileAt(directory, host, ".svr", path);
}

// The host's session index.
bool IndexFileAt(const SmString& directory, const SmString& host,
                 SmString* path) {
  return HostFileAt(directory, host, ".svi", path);
}

// Drops the index entry of session `id` while it still holds `tag`, so that
// a session that took the number meanwhile keeps its own.
void Unindex(const SmString& directory, const SmString& host, int32_t id,
             const char* tag) {
  SmString index;
  SmString key;
  if (tag == nullptr || !IndexFileAt(directory, host, &index) ||
      !key.Format("%ld", static_cast<long>(id))) {
    return;
  }
  const platform::ProfileExpectation expected{kIndexSection, key.Text(), tag};
  const platform::ProfileEntry none{key.Text(), nullptr};
  platform::WriteProfileStringsIf(&expected, 1, kIndexSection, &none, 1,
                                  index.Text());
}

bool SessionFileName(const SmString& directory, int32_t id, SmString* path) {
  return path->Format("%s%c%ld.svc", directory.Text(),
                      platform::PathSeparator(), static_cast<long>(id));
}

// The session's tag from its file: true with the tag (absent when the file
// has none), false when the file could not be read for want of memory.
bool ReadSessionTag(const SmString& file, SmString* tag) {
  const char* keys[1] = {kSessionTagKey};
  char* values[1] = {nullptr};
  if (!platform::GetProfileStrings(kSessionTagSection, keys, 1, values, nullptr,
                                   file.Text())) {
    return false;
  }
  tag->Adopt(values[0]);
  return true;
}

// Whether the file still carries `tag`; true when it cannot be read, since
// then nothing says otherwise.
bool StillTagged(const SmString& file, const SmString& tag) {
  SmString found;
  return !ReadSessionTag(file, &found) || found == tag;
}

void RemoveStaleServerFile(const SmString& directory, const SmString& host,
                           const char* server_file) {
  // No object anywhere holds the host lock, but a lock folder that someone
  // removed makes every opener a first opener: the holders' record beside
  // the sessions says which of them still have a holder, and only those
  // with none go.
  HostFilesGuard guard(host, false);
  const bool had_server = platform::PathExists(server_file);
  // A damaged server file reads as one that names nothing, and goes.
  if (had_server) ReportIfDamaged(server_file);
  bool kept_any = false;
  char* keys = platform::GetProfileKeys(kServerSection, server_file);
  if (keys == nullptr) kept_any = true;
  for (const char* key = keys; key != nullptr && *key != '\0';
       key += std::strlen(key) + 1) {
    const platform::ProfileKey entry{kServerSection, key};
    char* named = nullptr;
    if (!platform::GetProfileValues(&entry, 1, &named, nullptr, server_file)) {
      kept_any = true;
      continue;
    }
    int32_t id = CounterValue(named);
    SmString file;
    if (id != 0 && SessionFileName(directory, id, &file)) {
      if (NoHolderLeft(directory, file, id)) {
        platform::RemoveFile(file.Text());
        // Reset over the entry read, for the case the server file stays.
        const platform::ProfileExpectation expected{kServerSection, key, named};
        const platform::ProfileEntry zero{key, "0"};
        platform::WriteProfileStringsIf(&expected, 1, kServerSection, &zero, 1,
                                        server_file);
      } else {
        kept_any = true;
      }
    }
    platform::Free(named);
  }
  platform::Free(keys);
  if (!kept_any) platform::RemoveFile(server_file);
  // Before the index is read, so that an abandoned claim's entry finds its
  // file gone and goes too.
  RemoveAbandonedClaims(directory);
  RemoveUnnamedSessions(directory, host, had_server);
}

void RemoveUnusedHostFiles(const SmString& directory, const SmString& host) {
  SmString server;
  SmString index;
  if (!ServerFileAt(directory, host, &server) ||
      !IndexFileAt(directory, host, &index)) {
    return;
  }
  // Looked at first without any lock, so that a host still in use costs no
  // lock at all.
  if (!platform::PathExists(server.Text()) &&
      !platform::PathExists(index.Text())) {
    return;
  }
  if (!NamesNoSession(server.Text(), kServerSection, true) ||
      !NamesNoSession(index.Text(), kIndexSection, false)) {
    return;
  }
  SmString lock_name = HostLockName(host.Text());
  if (lock_name.IsEmpty()) return;
  uint32_t error = 0;
  platform::SyncHandle lock =
      platform::CreateSemaphore(lock_name.Text(), 0, 1, &error);
  if (lock == nullptr) return;
  if (error != platform::kErrorAlreadyExists) {
    // Nobody else has the lock open, and whoever opens it now waits for
    // this call; a binding that comes later reads a missing server file as
    // one that names no session, and makes both files again. The files
    // lock keeps out a session being made by a first opener whose lock
    // file is another (the lock folder was removed), which writes its
    // index entry and server entry under it.
    HostFilesGuard guard(host, true);
    if (guard.held() && NamesNoSession(server.Text(), kServerSection, true) &&
        NamesNoSession(index.Text(), kIndexSection, false)) {
      // The index goes only after the server file: a server file without
      // its index makes the next first opener read the whole folder.
      if (!platform::PathExists(server.Text()) ||
          platform::RemoveFile(server.Text())) {
        platform::RemoveFile(index.Text());
      }
    }
    platform::ReleaseSemaphore(lock, 1, nullptr);
  }
  platform::CloseSync(lock);
}

platform::SessionHolders JudgeHolders(const SmString& directory,
                                      const SmString& file, int32_t id) {
  uint64_t epoch = 0;
  // A session without an epoch to ask with (made by an older library, or
  // without a record to hold in; one in the plain layout beside a record
  // that is missing or damaged) has no evidence: it is kept.
  if (id <= 0 || !ProbeEpochOf(directory, file, &epoch) || epoch == 0) {
    return platform::SessionHolders::kUnknown;
  }
  return platform::ProbeSessionHolders(directory.Text(), id, epoch);
}

bool ProbeEpochOf(const SmString& directory, const SmString& file,
                  uint64_t* epoch, bool* plain) {
  *epoch = 0;
  if (plain != nullptr) *plain = false;
  const platform::ProfileKey keys[3] = {
      {kSessionTagSection, kSessionHoldersKey},
      {kSessionTagSection, kSessionTagKey},
      {kSessionTagSection, kSessionServerKey}};
  char* found[3] = {nullptr, nullptr, nullptr};
  if (!platform::GetProfileValues(keys, 3, found, nullptr, file.Text())) {
    return false;
  }
  const bool recorded = found[0] != nullptr && ParseHex64(found[0], epoch);
  const bool bare =
      found[0] == nullptr && found[1] == nullptr && found[2] == nullptr;
  for (char* v : found) platform::Free(v);
  if (!recorded) *epoch = 0;
  if (bare) {
    // Nothing was recorded, so the record as it stands now is asked: every
    // holder of this library holds the session in it, unless the record was
    // removed and made again while they held. One with a %session section
    // but no epoch was made by an older library, whose holders hold in no
    // record at all: it stays without evidence.
    *epoch = platform::CurrentHoldersEpoch(directory.Text());
    if (plain != nullptr) *plain = true;
  }
  return true;
}

bool ReadServerEntry(const char* server_file, const char* section,
                     int32_t* id) {
  const platform::ProfileKey key{kServerSection, section};
  char* text = nullptr;
  if (!platform::GetProfileValues(&key, 1, &text, nullptr, server_file)) {
    return false;
  }
  std::string_view value = text != nullptr ? text : "";
  if (value.size() > kProfileNumberChars) {
    value = value.substr(0, kProfileNumberChars);
  }
  *id = value.empty() ? 0 : static_cast<int32_t>(ParseProfileNumber(value));
  platform::Free(text);
  return true;
}

int32_t CreateSession(const SmString& directory, const SmString& host,
                      const char* server_file, const char* section,
                      int32_t stale_id, bool* created,
                      platform::SessionHold* hold_out,
                      platform::FileClaim* claim_out) {
  if (created != nullptr) *created = false;
  if (claim_out != nullptr) *claim_out = nullptr;
  // Creation is serialized per host, so two processes never make two ids
  // for one service; the re-read under the lock sees a winner's id.
  HostFilesGuard guard(host, true);
  // A server file that cannot be read now is not one that names nothing:
  // a new session would take the place of a live one.
  int32_t id = 0;
  if (!ReadServerEntry(server_file, section, &id)) return 0;
  if (id != 0 && id != stale_id) return id;
  // The id names the session file, and ids of one second would share it:
  // the file is claimed exclusively, and a taken number moves on to the
  // next free one.
  // Numbers this process handed out before are not tried again: a process
  // that makes many sessions within a few seconds would otherwise try
  // every number it took itself, once per new session.
  static std::atomic<int32_t> next_id{0};
  id = static_cast<int32_t>(platform::Now());
  const int32_t hint = next_id.load(std::memory_order_relaxed);
  if (hint > id && hint - id < 100000) id = hint;
  SmString file;
  bool claimed = false;
  uint64_t epoch = 0;
  platform::SessionHold hold = nullptr;
  platform::FileClaim claim = nullptr;
  for (int tries = 0; tries < 100000; ++tries, ++id) {
    // The number of the session being replaced is never given to its
    // successor: its holders must not take the new file for theirs.
    if (id == 0 || id == stale_id) continue;
    if (!SessionFileName(directory, id, &file)) return 0;
    // Held from before the file exists until it is tagged or taken back:
    // until its %session section is written it is empty, and a first
    // opener's probe must never take a session in the making for one whose
    // holders are gone (RemoveAbandonedClaims).
    hold = platform::HoldSession(directory.Text(), id, &epoch);
    if (hold == nullptr) return 0;
    claim = platform::ClaimFile(file.Text());
    if (claim != nullptr) {
      claimed = true;
      break;
    }
    platform::ReleaseSessionHold(hold);
    hold = nullptr;
    // Nothing can be created here at all.
    if (!platform::PathExists(file.Text())) return 0;
  }
  if (!claimed) return 0;
  if (id < INT32_MAX) next_id.store(id + 1, std::memory_order_relaxed);
  // An id is handed out only once its session can be found again: the tag
  // is in its file and the server file names it.
  // The file also names its host's server file, so that the host's next
  // first opener can find it should no server file name it any more, and
  // the epoch of the holders' record its holders lock their liveness in.
  SmString tag;
  SmString text;
  SmString epoch_text;
  int32_t named = 0;
  const SmString stem = ServerFileStem(host.Text());
  bool ok =
      hold != nullptr && NewSessionTag(&tag) && !stem.IsEmpty() &&
      epoch_text.Format("%08lx%08lx", static_cast<unsigned long>(epoch >> 32),
                        static_cast<unsigned long>(epoch & 0xFFFFFFFFu));
  // Indexed before the file names the host, so that every session file
  // that names it can be found from the index.
  SmString index;
  ok = ok && IndexFileAt(directory, host, &index) &&
       text.Format("%ld", static_cast<long>(id)) &&
       platform::WriteProfileString(kIndexSection, text.Text(), tag.Text(),
                                    index.Text());
  if (ok) {
    // No epoch (no record that a probe would trust): none is written, and
    // the session's probes answer "unknown".
    const platform::ProfileEntry session[3] = {
        {kSessionTagKey, tag.Text()},
        {kSessionServerKey, stem.Text()},
        {kSessionHoldersKey, epoch != 0 ? epoch_text.Text() : nullptr}};
    ok = platform::WriteProfileStrings(kSessionTagSection, session,
                                       epoch != 0 ? 3 : 2, file.Text()) &&
         text.Format("%ld", static_cast<long>(id)) &&
         platform::WriteProfileString(kServerSection, section, text.Text(),
                                      server_file) &&
         ReadServerEntry(server_file, section, &named) && named == id;
  }
  if (!ok) {
    // Taken back through the claim: what failed here (a descriptor or
    // memory that could not be had) would fail a removal by name as well.
    if (platform::RemoveClaimedFile(claim)) {
      Unindex(directory, host, id, tag.Text());
    }
    platform::ReleaseSessionHold(hold);
    return 0;
  }
  if (created != nullptr) *created = true;
  if (claim_out != nullptr) {
    *claim_out = claim;
  } else {
    platform::KeepClaimedFile(claim);
  }
  if (hold_out != nullptr) {
    *hold_out = hold;
  } else {
    platform::ReleaseSessionHold(hold);
  }
  return id;
}

}  // namespace zaridere
