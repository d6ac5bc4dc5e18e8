// SPDX-License-Identifier: MIT
#include "store/session_data.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/load_hooks.h"
#include "common/os_generation.h"
#include "common/profile_number.h"
#include "common/random.h"
#include "report/report_error.h"
#include "store/directory.h"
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

// A kept decrement is tried again at the next connect or disconnect with
// this short a wait only, so that a stopped holder of the host lock delays
// those calls by milliseconds, not by the whole bound.
constexpr uint32_t kRetryWaitMs = 30;

void NormaliseHost(const char* host, SmString* out) {
  out->Assign(host);
  out->ToLower();
}

void NormaliseService(const char* service, SmString* out) {
  out->Assign(service);
  out->ToLower();
  out->Replace('=', '@');
}

// A counter's text as a bounded number: what the profile services read,
// taken as a signed 32-bit number, so no stored text can make it overflow.
int32_t CounterValue(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int32_t>(ParseProfileNumber(text));
}

// One of the host's files in the session directory, named by its suffix;
// false when the directory or the host is missing.
bool HostFileAt(const SmString& directory, const SmString& host,
                const char* suffix, SmString* path) {
  if (directory.IsEmpty() || host.IsEmpty()) return false;
  SmString stem = ServerFileStem(host.Text());
  return path->Format("%s%c%s%s", directory.Text(), platform::PathSeparator(),
                      stem.Text(), suffix);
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

// A text that tells one session apart from every other that had the same
// id: the clock, the process and a counter, mixed.
bool NewSessionTag(SmString* tag) {
  uint64_t bits = RandomBits();
  return tag->Format("%08lx%08lx", static_cast<unsigned long>(bits >> 32),
                     static_cast<unsigned long>(bits & 0xFFFFFFFFu));
}

// How often a link-count change is computed again when the count changed
// between its reading and its writing. The host lock keeps other changes
// out, except while a removed lock file leaves two holders of it for a
// moment; more attempts than this mean the file keeps changing under us.
constexpr int kCountAttempts = 16;

// A session file's tag and a service's link count from one reading of it,
// as the texts stood (null when missing), so that a new count is written
// only over the one it was computed from.
class LinkState {
 public:
  LinkState() = default;
  ~LinkState() {
    for (char* v : values_) platform::Free(v);
  }
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // False when memory ran out.
  bool Read(const SmString& file, const char* section) {
    section_ = section;
    const platform::ProfileKey keys[2] = {{kSessionTagSection, kSessionTagKey},
                                          {section, kLinkCountKey}};
    return platform::GetProfileValues(keys, 2, values_, nullptr, file.Text());
  }
  const char* tag() const { return values_[0]; }
  const char* count_text() const { return values_[1]; }
  bool has_count() const { return values_[1] != nullptr; }
  // Bounded as the profile services read numbers, so it never overflows.
  int32_t count() const {
    return values_[1] != nullptr
               ? static_cast<int32_t>(ParseProfileNumber(values_[1]))
               : 0;
  }

  // Hands the tag read over to `out` (absent when there was none).
  void TakeTag(SmString* out) {
    out->Adopt(values_[0]);
    values_[0] = nullptr;
  }

  // Writes `count` into the file if its tag and count are still as read.
  platform::ConditionalWrite WriteCount(const SmString& file,
                                        int32_t count) const {
    SmString text;
    if (!text.Format("%d", static_cast<int>(count))) {
      return platform::ConditionalWrite::kFailed;
    }
    const platform::ProfileExpectation expected[2] = {
        {kSessionTagSection, kSessionTagKey, values_[0]},
        {section_, kLinkCountKey, values_[1]}};
    const platform::ProfileEntry entry{kLinkCountKey, text.Text()};
    return platform::WriteProfileStringsIf(expected, 2, section_, &entry, 1,
                                           file.Text());
  }

 private:
  const char* section_ = nullptr;
  char* values_[2] = {nullptr, nullptr};
};

// What it takes to give a link back after its object is gone: the session
// it was counted in and the host lock handle, which stays open so that the
// lock cannot look unused to a first opener while the link is counted.
struct LinkRecord {
  SmString directory;
  SmString host;
  SmString service;
  SmString file;
  SmString tag;
  int32_t id = 0;
  platform::SyncHandle lock = nullptr;
  // The process's hold on the session, given back with the link.
  platform::SessionHold hold = nullptr;
  uint32_t pid = 0;
  int attempts = 0;
};

// Gives up what a record keeps open once its link is given back or dropped.
void CloseRecord(LinkRecord* r) {
  platform::CloseSync(r->lock);
  r->lock = nullptr;
  platform::ReleaseSessionHold(r->hold);
  r->hold = nullptr;
}

// A kept decrement whose file stays unreadable is given up after this many
// attempts, so that a file made again without its session's keys does not
// keep a record for the life of the process.
constexpr int kMaxKeptAttempts = 200;

// How long the unload keeps trying the decrements it has to make.
constexpr int kUnloadRetryMs = 3000;

// kUnreadable: the file is there but its keys could not be read.
enum class Release { kDone, kRetry, kUnreadable };

// With the host lock held: lowers the link count of the record's session,
// and deletes that session when the count reaches zero. Only the record's
// own session is touched: a file that is gone or carries another tag was
// deleted or replaced already, and there is nothing to give back.
Release ReleaseLinkLocked(const LinkRecord& r) {
  if (r.file.IsEmpty() || !platform::PathExists(r.file.Text())) {
    return Release::kDone;
  }
  HostFilesGuard guard(r.host, false);
  // An ending process writes nothing without the files lock: the thread
  // that holds it may still be writing for a moment before it is ended.
  if (!guard.held() && ProcessEnding() && platform::ProfileRewritesInPlace()) {
    return Release::kRetry;
  }
  SmString section = SectionSafeName(r.service.Text());
  int64_t n = 0;
  bool wrote = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kCountAttempts) return Release::kRetry;
    LinkState state;
    if (!state.Read(r.file, section.Text())) return Release::kRetry;
    SmString found_tag(state.tag());
    if (!(found_tag == r.tag)) {
      // Unreadable, gone, or not the session this link was counted in.
      return state.has_count() || !found_tag.IsEmpty() ? Release::kDone
                                                       : Release::kUnreadable;
    }
    n = static_cast<int64_t>(state.count()) - 1;
    platform::ConditionalWrite w = state.WriteCount(
        r.file, static_cast<int32_t>(n < INT32_MIN ? INT32_MIN : n));
    if (w == platform::ConditionalWrite::kChanged) continue;
    wrote = w == platform::ConditionalWrite::kWritten;
    break;
  }
  if (wrote && !r.tag.IsEmpty() && !StillTagged(r.file, r.tag)) {
    // The file was deleted from outside during the write, which made a new
    // one of the old name that only a stray count keeps: no holder may take
    // it for the session, so it goes.
    platform::RemoveFile(r.file.Text());
    return Release::kDone;
  }
  if (n > 0) return wrote ? Release::kDone : Release::kRetry;
  if (n < 0) {
    ReportError(kAppIdSelf, kReportLinkcountNegative,
                "linkCount negative value ");
  }
  // The session is deleted: its entry in the server file is reset only
  // while it still names this session, and only this session's file goes.
  SmString server;
  if (ServerFileAt(r.directory, r.host, &server)) {
    const platform::ProfileKey key{kServerSection, section.Text()};
    char* named = nullptr;
    if (platform::GetProfileValues(&key, 1, &named, nullptr, server.Text()) &&
        CounterValue(named) == r.id) {
      // Reset over the entry read: a session created meanwhile keeps its.
      const platform::ProfileExpectation expected{kServerSection,
                                                  section.Text(), named};
      const platform::ProfileEntry zero{section.Text(), "0"};
      platform::WriteProfileStringsIf(&expected, 1, kServerSection, &zero, 1,
                                      server.Text());
    }
    platform::Free(named);
  }
  if (!platform::RemoveFile(r.file.Text())) {
    if (!wrote) return Release::kRetry;
    ReportError(kAppIdSelf, 0, "Session delete File Delete fail");
  } else {
    Unindex(r.directory, r.host, r.id, r.tag.Text());
  }
  return Release::kDone;
}

// Waits for the record's host lock (at most `wait_ms` in all, in one wait
// so that the waiter keeps its place in the lock's queue), gives the link
// back and releases the lock. kRetry when it must be tried again.
Release GiveBack(LinkRecord& r, uint32_t wait_ms) {
  bool held = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // A handle whose name was taken away is opened again, a few times at most.
  for (int reopened = 0; reopened < 8 && !held; ++reopened) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    uint32_t w = r.lock != nullptr
                     ? platform::Wait(r.lock, static_cast<uint32_t>(left))
                     : platform::kWaitFailed;
    if (w == platform::kWaitObject0 || w == platform::kWaitAbandoned) {
      held = true;
    } else if (w == platform::kWaitTimeout) {
      break;
    } else {
      // The handle no longer stands for the host's lock (its name was
      // taken away): the name is opened again. Made afresh, the lock is
      // this call's from the start.
      platform::CloseSync(r.lock);
      r.lock = nullptr;
      SmString name = HostLockName(r.host.Text());
      uint32_t error = 0;
      r.lock = platform::CreateSemaphore(name.Text(), 0, 1, &error);
      if (r.lock == nullptr) break;
      held = error != platform::kErrorAlreadyExists;
    }
  }
  if (!held) return Release::kRetry;
  Release result = Release::kRetry;
  try {
    result = ReleaseLinkLocked(r);
  } catch (...) {
    result = Release::kRetry;
  }
  platform::ReleaseSemaphore(r.lock, 1, nullptr);
  return result;
}

// Decrements that could not be made yet. The list lives in a heap block
// that is never freed, so the unload step can use it in any order of
// teardown.
struct KeptReleases {
  std::mutex mutex;
  std::vector<LinkRecord*> records;
};

KeptReleases& Kept() {
  static KeptReleases* kept = new KeptReleases;
  return *kept;
}

// Keeps the record for a later attempt; when even that cannot be done the
// link is reported lost.
std::unique_lock<std::mutex> LockKept(KeptReleases& k) {
  return LockUnlessEnding(k.mutex);
}

void Keep(LinkRecord* r) {
  KeptReleases& k = Kept();
  try {
    std::unique_lock<std::mutex> lock = LockKept(k);
    if (lock.owns_lock()) {
      k.records.push_back(r);
      return;
    }
  } catch (...) {
  }
  ReportError(kAppIdSelf, 0, "DelSessionData link could not be given back");
  CloseRecord(r);
  delete r;
}

}  // namespace

namespace {

void RetryKeptOnce(bool last);

}  // namespace

void RetryKeptReleases(bool last) {
  // An ending process makes one more attempt, briefly, and sleeps not.
  if (!last || ProcessEnding()) {
    RetryKeptOnce(last);
    return;
  }
  // At unload a decrement whose file cannot be written now (a full or
  // read-only folder) is the last chance to give the link back: it is tried
  // again for a few seconds before it is given up.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(kUnloadRetryMs);
  for (;;) {
    RetryKeptOnce(false);
    if (KeptReleaseCount() == 0) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RetryKeptOnce(true);
}

namespace {

void RetryKeptOnce(bool last) {
  KeptReleases& k = Kept();
  std::vector<LinkRecord*> taken;
  {
    std::unique_lock<std::mutex> lock = LockKept(k);
    if (!lock.owns_lock() || k.records.empty()) return;
    taken.swap(k.records);
  }
  // Each record is in one thread's hands at a time, so no decrement is
  // made twice.
  uint32_t pid = platform::ProcessId();
  for (LinkRecord* r : taken) {
    if (r->pid != pid) {
      // A forked child's copy of its parent's record: the link, the handle
      // and the hold are the parent's (releasing a copy of a hold changes
      // nothing).
      platform::ReleaseSessionHold(r->hold);
      delete r;
      continue;
    }
    Release result = GiveBack(*r, last ? LockWaitMs() : kRetryWaitMs);
    if (result == Release::kUnreadable) ++r->attempts;
    if (result == Release::kDone) {
      CloseRecord(r);
      delete r;
    } else if (last || r->attempts >= kMaxKeptAttempts) {
      ReportError(kAppIdSelf, 0, "Kept link could not be given back, dropped");
      CloseRecord(r);
      delete r;
    } else {
      Keep(r);
    }
  }
}

}  // namespace

size_t KeptReleaseCount() {
  KeptReleases& k = Kept();
  std::unique_lock<std::mutex> lock = LockKept(k);
  return lock.owns_lock() ? k.records.size() : 0;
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

SessionData::SessionData() : directory_(SessionDirectoryPath()) {
  if (OsGeneration() != OsGen::kNt6OrLater) {
    // The base folder is made (and checked) by the service that owns it;
    // only its Temp level is ours to add.
    char base[256] = {};
    platform::WindowsDirectory(base, sizeof base);
  }
  if (EnsureDirectory(directory_.Text()) == -1) {
    platform::ShowMessage(kDirectoryFailedText, kDirectoryFailedCaption,
                          kDirectoryFailedStyle);
  }
  ReportError(kAppIdSelf, 0, directory_.Text());
}

SessionData::~SessionData() {
  if (OwnsLink()) DelSessionData();
  ForgetMemo();
  if (host_lock_ != nullptr) platform::CloseSync(host_lock_);
  host_lock_ = nullptr;
  platform::ReleaseSessionHold(hold_);
  hold_ = nullptr;
}

bool SessionData::Bind(const char* host, const char* service) {
  SmString h;
  SmString s;
  NormaliseHost(host, &h);
  NormaliseService(service, &s);
  if (IsConnected() && !(host_ == h && service_ == s)) {
    ReportError(kAppIdSelf, kReportSessionMismatch,
                "exist session data is not matched");
    DelSessionData();
  }
  host_ = std::move(h);
  service_ = std::move(s);
  item_.Assign(nullptr);
  return Connect();
}

bool SessionData::Matches(const char* host, const char* service) const {
  SmString h;
  SmString s;
  NormaliseHost(host, &h);
  NormaliseService(service, &s);
  return host_ == h && service_ == s;
}

bool SessionData::OwnsLink() const {
  return connected_ && owner_pid_ == platform::ProcessId();
}

bool SessionData::IsConnected() const { return OwnsLink(); }

void SessionData::ForgetInheritedLink() {
  // The handle is the parent's too: closing our copy could look like the
  // last close of the object, so it is left alone.
  fixed_id_ = 0;
  fixed_file_.Assign(nullptr);
  fixed_tag_.Assign(nullptr);
  connected_ = false;
  host_lock_ = nullptr;
  // The hold is the parent's; a copy's release changes nothing.
  platform::ReleaseSessionHold(hold_);
  hold_ = nullptr;
  owner_pid_ = 0;
}

bool SessionData::NotOurSession(const char* tag, const char* count) const {
  // Another session's tag tells that the id now names a different session.
  if (tag != nullptr && tag[0] != '\0') {
    return fixed_tag_.IsEmpty() || std::strcmp(tag, fixed_tag_.Text()) != 0;
  }
  // A file without a tag was written before tags were, or rewritten by a
  // person or another program; the server file still names it, so it is
  // still this session's while it counts our link. One without a count is
  // a new file of the old name (or none at all): a session file deleted
  // under us and made again by a late write or for a new session.
  return count == nullptr;
}

SessionData::Check SessionData::CheckSession(bool thorough) const {
  SmString server;
  if (!ServerFilePath(&server)) return Check::kUnknown;
  HostFilesGuard guard(host_, false);
  SmString section = SectionSafeName(service_.Text());
  const char* server_keys[1] = {section.Text()};
  char* named[1] = {nullptr};
  if (!platform::GetProfileStrings(kServerSection, server_keys, 1, named,
                                   nullptr, server.Text())) {
    return Check::kUnknown;
  }
  bool have_entry = named[0] != nullptr;
  int32_t id = CounterValue(named[0]);
  platform::Free(named[0]);
  if (!have_entry) {
    // A server file that is gone lost our session with it; one that is
    // there but unreadable, or was rewritten without our service, says
    // nothing, and the link's own file stays the one we use.
    if (!platform::PathExists(server.Text())) return Check::kLost;
  } else if (id != fixed_id_) {
    return Check::kLost;
  }
  if (!thorough) return Check::kIntact;
  LinkState state;
  if (!state.Read(fixed_file_, section.Text())) return Check::kUnknown;
  if (NotOurSession(state.tag(), state.count_text())) return Check::kLost;
  const bool tagged = state.tag() != nullptr && state.tag()[0] != '\0';
  return tagged ? Check::kIntact : Check::kUnknown;
}

namespace {

// Whether no process holds the session in `file` any more, so that a first
// opener may take it away: only a probe that answers "none" says so. A file
// that is gone holds nothing to take away either.
bool NoHolderLeft(const SmString& directory, const SmString& file, int32_t id) {
  if (!platform::PathExists(file.Text())) return true;
  const platform::ProfileKey key{kSessionTagSection, kSessionHoldersKey};
  char* text = nullptr;
  if (!platform::GetProfileValues(&key, 1, &text, nullptr, file.Text())) {
    return false;
  }
  uint64_t epoch = 0;
  bool whole = text != nullptr && std::strlen(text) == 16;
  for (const char* p = text; whole && *p != '\0'; ++p) {
    int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                         : -1;
    if (digit < 0) whole = false;
    epoch = epoch << 4 | static_cast<uint64_t>(digit < 0 ? 0 : digit);
  }
  platform::Free(text);
  // A session that recorded no epoch (made before holders were recorded, or
  // without a record to hold in) has no evidence: it is kept.
  return whole && platform::ProbeSessionHolders(directory.Text(), id, epoch) ==
                      platform::SessionHolders::kNone;
}

}  // namespace

void SessionData::RemoveStaleServerFile(const char* server_file) {
  // No object anywhere holds the host lock, but a lock folder that someone
  // removed makes every opener a first opener: the holders' record beside
  // the sessions says which of them still have a holder, and only those
  // with none go.
  HostFilesGuard guard(host_, false);
  const bool had_server = platform::PathExists(server_file);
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
    if (id != 0 && SessionFileName(directory_, id, &file)) {
      if (NoHolderLeft(directory_, file, id)) {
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
  RemoveUnnamedSessions(had_server);
}

void SessionData::RemoveUnnamedSessions(bool had_server) {
  // Sessions of this host that no server file names any more (cut off by a
  // removed or replaced server file while their holders died) have no
  // holder left either. The host's index names every session file it made;
  // only a host whose index is gone while its server file was there (a
  // person removed it, or an older library made the sessions) has the
  // whole folder read for them.
  const SmString stem = ServerFileStem(host_.Text());
  SmString index;
  if (stem.IsEmpty() || !IndexFileAt(directory_, host_, &index)) return;
  const bool indexed = platform::PathExists(index.Text());
  char* ids =
      indexed ? platform::GetProfileKeys(kIndexSection, index.Text()) : nullptr;
  if (indexed && ids == nullptr) return;  // no memory: left for later
  if (!indexed && !had_server) return;    // a host never used before
  char* names = indexed ? ids : platform::ListFiles(directory_.Text(), ".svc");
  if (names == nullptr) return;
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    const int32_t id = static_cast<int32_t>(std::strtol(name, nullptr, 10));
    SmString file;
    if (id <= 0 || !SessionFileName(directory_, id, &file)) continue;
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
      if (indexed) Unindex(directory_, host_, id, indexed_tag);
    } else if (NoHolderLeft(directory_, file, id)) {
      if (platform::RemoveFile(file.Text()) && indexed) {
        Unindex(directory_, host_, id, indexed_tag);
      }
    }
    platform::Free(found[0]);
    platform::Free(found[1]);
    platform::Free(indexed_tag);
  }
  platform::Free(names);
}

bool SessionData::Connect() {
  if (connected_ && !OwnsLink()) ForgetInheritedLink();
  RetryKeptReleases(false);
  if (connected_) {
    const bool thorough = verify_next_;
    verify_next_ = false;
    if (CheckSession(thorough) != Check::kLost) return true;
    // Deleted or replaced under the link: the link is given up (in its own
    // session only, if that is still there), and this call says so.
    ReportError(kAppIdSelf, 0, "Connect session lost under the link");
    SmString host = host_;
    SmString service = service_;
    DelSessionData();
    host_ = std::move(host);
    service_ = std::move(service);
    return false;
  }
  if (service_.IsEmpty()) service_.Assign(kDefaultService);
  if (host_.IsEmpty() || service_.IsEmpty()) return false;
  // A session directory removed under us is made again, so that a binding
  // whose folder a cleaner took away connects afresh.
  if (!directory_.IsEmpty() && !platform::PathExists(directory_.Text())) {
    EnsureDirectory(directory_.Text());
  }
  SmString server;
  bool have_server = ServerFilePath(&server);
  SmString lock_name = HostLockName(host_.Text());
  uint32_t error = 0;
  // Created with no count to give: the creator holds the lock from the
  // moment the semaphore exists, so its removal of a stale server file
  // happens before anyone else can read or write that file.
  platform::SyncHandle lock =
      platform::CreateSemaphore(lock_name.Text(), 0, 1, &error);
  if (lock == nullptr) {
    char* text = platform::SystemErrorText(error);
    ReportError(kAppIdSelf, 0, text);
    platform::Free(text);
    return false;
  }
  bool held;
  if (error != platform::kErrorAlreadyExists) {
    try {
      if (have_server) RemoveStaleServerFile(server.Text());
    } catch (...) {
      // Left for the next first opener.
    }
    held = true;
  } else {
    held = WaitBounded(lock);
  }
  if (!held) {
    // Never counted in: leave unconnected, so the next transfer retries.
    platform::CloseSync(lock);
    ReportError(kAppIdSelf, 0, "Connect host lock wait timed out");
    return false;
  }
  // The count is raised in the session the server file names now, and the
  // object counts as connected only once the raised count is in the file.
  SmString file;
  int32_t id = 0;
  bool counted = false;
  SmString tag;
  // The session is held before its count is raised, so that no first
  // opener's probe can find a counted link without its holder.
  platform::SessionHold hold = nullptr;
  try {
    bool created = false;
    id = SessionId(true, &file, nullptr, &created, &hold);
    if (id != 0 && hold == nullptr) {
      hold = platform::HoldSession(directory_.Text(), id, nullptr);
    }
    Raise raised = id != 0 && hold != nullptr ? RaiseCount(file, !created, &tag)
                                              : Raise::kFailed;
    if (raised == Raise::kDamaged) {
      // Replaced by a new session rather than joined.
      platform::ReleaseSessionHold(hold);
      hold = nullptr;
      SmString section = SectionSafeName(service_.Text());
      id = CreateSessionId(server.Text(), section.Text(), id, &created, &hold);
      raised = Raise::kFailed;
      if (id != 0 && hold != nullptr &&
          SessionFileName(directory_, id, &file)) {
        raised = RaiseCount(file, !created, &tag);
      }
    }
    counted = raised == Raise::kCounted;
    if (created && raised == Raise::kFailed) {
      // A session nobody could join (its first count is missing) would only
      // stay behind.
      platform::RemoveFile(file.Text());
    }
  } catch (...) {
    // Out of memory before the count was written: nothing to undo but the
    // lock.
    counted = false;
  }
  platform::ReleaseSemaphore(lock, 1, nullptr);
  if (!counted) {
    platform::ReleaseSessionHold(hold);
    platform::CloseSync(lock);
    ReportError(kAppIdSelf, 0, "Connect link count could not be written");
    return false;
  }
  host_lock_ = lock;
  hold_ = hold;
  fixed_id_ = id;
  fixed_file_ = std::move(file);
  fixed_tag_ = std::move(tag);
  connected_ = true;
  owner_pid_ = platform::ProcessId();
  return true;
}

SessionData::Raise SessionData::RaiseCount(const SmString& file, bool joining,
                                           SmString* tag) {
  HostFilesGuard guard(host_, false);
  SmString section = SectionSafeName(service_.Text());
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    LinkState state;
    if (!state.Read(file, section.Text())) return Raise::kFailed;
    // Neither tag nor count: the file is gone (deleted under the server
    // entry), or it is not a session file; a new session takes its place
    // rather than a count alone making it one.
    if (!state.has_count() && state.tag() == nullptr) return Raise::kDamaged;
    // A session's creator counts its first link before anyone can join, so
    // a tagged file without the service's count is no session of it.
    if (joining && !state.has_count()) return Raise::kDamaged;
    // A damaged count saturates: never past INT32_MAX, never below one for
    // this link.
    int32_t n = state.count();
    int32_t next = n < 0 ? 1 : (n == INT32_MAX ? INT32_MAX : n + 1);
    switch (state.WriteCount(file, next)) {
      case platform::ConditionalWrite::kChanged:
        continue;
      case platform::ConditionalWrite::kFailed:
        return Raise::kFailed;
      case platform::ConditionalWrite::kWritten:
        break;
    }
    state.TakeTag(tag);
    if (!tag->IsEmpty() && !StillTagged(file, *tag)) {
      // Deleted from outside during the write, which made a new file that
      // only this count keeps: it goes, and a new session takes its place.
      platform::RemoveFile(file.Text());
      return Raise::kDamaged;
    }
    return Raise::kCounted;
  }
  return Raise::kFailed;
}

bool SessionData::DelSessionData() {
  if (connected_ && !OwnsLink()) ForgetInheritedLink();
  bool had_link = connected_;
  if (connected_) {
    // The record needs no heap until it has to be kept.
    LinkRecord record;
    record.directory = directory_;
    record.host = host_;
    record.service = service_;
    record.file = fixed_file_;
    record.tag = fixed_tag_;
    record.id = fixed_id_;
    record.lock = host_lock_;
    record.hold = hold_;
    record.pid = owner_pid_;
    host_lock_ = nullptr;
    hold_ = nullptr;
    if (GiveBack(record, LockWaitMs()) == Release::kDone) {
      CloseRecord(&record);
    } else {
      // The count cannot be changed safely now; the decrement is kept,
      // with the lock handle, and made at the next opportunity.
      ReportError(kAppIdSelf, 0,
                  "DelSessionData host lock wait timed out, link kept");
      auto* kept = new (std::nothrow) LinkRecord(std::move(record));
      if (kept != nullptr) {
        Keep(kept);
      } else {
        ReportError(kAppIdSelf, 0,
                    "DelSessionData link could not be given back");
        CloseRecord(&record);
      }
    }
  } else {
    ReportError(kAppIdSelf, 0,
                "DelSessionData Session Data bit is not connect step waning");
  }
  connected_ = false;
  owner_pid_ = 0;
  fixed_id_ = 0;
  fixed_file_.Assign(nullptr);
  fixed_tag_.Assign(nullptr);
  ForgetMemo();
  host_.Assign(nullptr);
  service_.Assign(nullptr);
  item_.Assign(nullptr);
  if (host_lock_ != nullptr) platform::CloseSync(host_lock_);
  host_lock_ = nullptr;
  RetryKeptReleases(false);
  return had_link;
}

bool SessionData::ServerFilePath(SmString* path) const {
  return ServerFileAt(directory_, host_, path);
}

int32_t SessionData::CreateSessionId(const char* server_file,
                                     const char* section, int32_t stale_id,
                                     bool* created,
                                     platform::SessionHold* hold_out) {
  if (created != nullptr) *created = false;
  // Creation is serialized per host, so two processes never make two ids
  // for one service; the re-read under the lock sees a winner's id.
  HostFilesGuard guard(host_, true);
  int32_t id = static_cast<int32_t>(
      platform::GetProfileInt(kServerSection, section, 0, server_file));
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
  for (int tries = 0; tries < 100000; ++tries, ++id) {
    // The number of the session being replaced is never given to its
    // successor: its holders must not take the new file for theirs.
    if (id == 0 || id == stale_id) continue;
    if (!SessionFileName(directory_, id, &file)) return 0;
    if (platform::CreateFileExclusive(file.Text())) {
      claimed = true;
      break;
    }
    // Nothing can be created here at all.
    if (!platform::PathExists(file.Text())) return 0;
  }
  if (!claimed) return 0;
  if (id < INT32_MAX) next_id.store(id + 1, std::memory_order_relaxed);
  // Held from before anyone can find it: a first opener's probe must never
  // take a session in the making for one whose holders are gone.
  uint64_t epoch = 0;
  platform::SessionHold hold =
      platform::HoldSession(directory_.Text(), id, &epoch);
  // An id is handed out only once its session can be found again: the tag
  // is in its file and the server file names it.
  // The file also names its host's server file, so that the host's next
  // first opener can find it should no server file name it any more, and
  // the epoch of the holders' record its holders lock their liveness in.
  SmString tag;
  SmString text;
  SmString epoch_text;
  const SmString stem = ServerFileStem(host_.Text());
  bool ok =
      hold != nullptr && NewSessionTag(&tag) && !stem.IsEmpty() &&
      epoch_text.Format("%08lx%08lx", static_cast<unsigned long>(epoch >> 32),
                        static_cast<unsigned long>(epoch & 0xFFFFFFFFu));
  // Indexed before the file names the host, so that every session file
  // that names it can be found from the index.
  SmString index;
  ok = ok && IndexFileAt(directory_, host_, &index) &&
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
         static_cast<int32_t>(platform::GetProfileInt(kServerSection, section,
                                                      0, server_file)) == id;
  }
  if (!ok) {
    if (platform::RemoveFile(file.Text())) {
      Unindex(directory_, host_, id, tag.Text());
    }
    platform::ReleaseSessionHold(hold);
    return 0;
  }
  if (created != nullptr) *created = true;
  if (hold_out != nullptr) {
    *hold_out = hold;
  } else {
    platform::ReleaseSessionHold(hold);
  }
  return id;
}

int32_t SessionData::SessionId(bool create, SmString* path, SmString* tag,
                               bool* created, platform::SessionHold* hold) {
  if (created != nullptr) *created = false;
  if (fixed_id_ != 0 && OwnsLink()) {
    *path = fixed_file_;
    if (tag != nullptr) *tag = fixed_tag_;
    return fixed_id_;
  }
  SmString server;
  if (!ServerFilePath(&server) || service_.IsEmpty()) return 0;
  SmString section = SectionSafeName(service_.Text());
  int32_t id = static_cast<int32_t>(platform::GetProfileInt(
      kServerSection, section.Text(), 0, server.Text()));
  if (id != 0 && create) {
    // A server entry whose session file is gone names a deleted session;
    // a new one takes its place rather than the old file being recreated.
    SmString file;
    if (SessionFileName(directory_, id, &file) &&
        !platform::PathExists(file.Text())) {
      id = CreateSessionId(server.Text(), section.Text(), id, created, hold);
    }
  } else if (id == 0 && create) {
    id = CreateSessionId(server.Text(), section.Text(), 0, created, hold);
  }
  if (id != 0) SessionFileName(directory_, id, path);
  if (tag != nullptr) tag->Assign(nullptr);
  return id;
}

bool SessionData::ReadCounter(const char* key, int32_t* value) {
  *value = 0;
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  SmString section = SectionSafeName(service_.Text());
  const char* keys[1] = {key};
  char* text[1] = {nullptr};
  if (!platform::GetProfileStrings(section.Text(), keys, 1, text, nullptr,
                                   file.Text())) {
    return false;
  }
  *value = CounterValue(text[0]);
  platform::Free(text[0]);
  return true;
}

bool SessionData::WriteCounter(const char* key, int32_t value) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  // A link's session that is gone is never recreated.
  if (OwnsLink() && !platform::PathExists(file.Text())) return false;
  SmString section = SectionSafeName(service_.Text());
  SmString text;
  return text.Format("%d", static_cast<int>(value)) &&
         platform::WriteProfileString(section.Text(), key, text.Text(),
                                      file.Text());
}

bool SessionData::WriteItemText(const char* key, const char* text) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return false;
  SmString section = SectionSafeName(service_.Text());
  SmString length_key;
  SmString length;
  if (!length_key.Format("%s_length", key) ||
      !length.Format(
          "%d", static_cast<int>(text != nullptr ? std::strlen(text) : 0))) {
    return false;
  }
  const platform::ProfileEntry entries[2] = {
      {length_key.Text(), length.Text()}, {key, text != nullptr ? text : ""}};
  if (!OwnsLink()) {
    return platform::WriteProfileStrings(section.Text(), entries, 2,
                                         file.Text());
  }
  // Never into another session's file, and a link's session that is gone
  // is never made again: the write is made only while the file is still
  // the link's session, checked in the write's own reading of it.
  if (!fixed_tag_.IsEmpty()) {
    const platform::ProfileExpectation tagged{
        kSessionTagSection, kSessionTagKey, fixed_tag_.Text()};
    platform::ConditionalWrite w = platform::WriteProfileStringsIf(
        &tagged, 1, section.Text(), entries, 2, file.Text());
    if (w != platform::ConditionalWrite::kChanged) {
      return w == platform::ConditionalWrite::kWritten;
    }
  }
  // The file does not carry the link's tag: it is still the session only
  // while it has no other tag and counts links (a tag that a person
  // dropped, or a session made before tags were).
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    LinkState state;
    if (!state.Read(file, section.Text()) ||
        NotOurSession(state.tag(), state.count_text())) {
      break;
    }
    const platform::ProfileExpectation expected[2] = {
        {kSessionTagSection, kSessionTagKey, state.tag()},
        {section.Text(), kLinkCountKey, state.count_text()}};
    platform::ConditionalWrite w = platform::WriteProfileStringsIf(
        expected, 2, section.Text(), entries, 2, file.Text());
    if (w != platform::ConditionalWrite::kChanged) {
      return w == platform::ConditionalWrite::kWritten;
    }
  }
  verify_next_ = true;
  return false;
}

SessionData& SessionData::ReadItemText(const char* key, SmString* out) {
  out->Assign(nullptr);
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file, nullptr) == 0) return *this;
  SmString section = SectionSafeName(service_.Text());
  SmString length_key;
  if (!length_key.Format("%s_length", key)) return *this;
  // The keys come from one reading of the file, so a concurrent write is
  // seen whole or not at all, and the item is delivered only from a file
  // that is still this link's session.
  const platform::ProfileKey keys[4] = {{section.Text(), length_key.Text()},
                                        {section.Text(), key},
                                        {kSessionTagSection, kSessionTagKey},
                                        {section.Text(), kLinkCountKey}};
  char* values[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t lengths[4] = {0, 0, 0, 0};
  if (platform::GetProfileValues(keys, 4, values, lengths, file.Text())) {
    int32_t len = static_cast<int32_t>(
        ParseProfileNumber(values[0] != nullptr ? values[0] : ""));
    if (OwnsLink() && NotOurSession(values[2], values[3])) {
      verify_next_ = true;
    } else if (len > 0 && values[1] != nullptr) {
      // A stored text longer than its recorded length is cut to it.
      if (lengths[1] > static_cast<uint32_t>(len)) values[1][len] = '\0';
      out->Adopt(values[1]);
      values[1] = nullptr;
    }
  }
  for (char* v : values) platform::Free(v);
  return *this;
}

}  // namespace zaridere
