// SPDX-License-Identifier: MIT
// SessionData: the object behind a bound handle, which ties the names it is
// bound to, the link it holds and the session it counted itself into
// together. The link count itself is store/link_protocol's, the files are
// store/session_files', and the items are store/item_transfer's.
#include "store/session_data.h"

#include <cstring>
#include <utility>

#include "common/failure_note.h"
#include "report/report_error.h"
#include "store/damaged_file.h"
#include "store/directory.h"
#include "store/link_protocol.h"
#include "store/names.h"

namespace zaridere {

namespace {

void NormaliseHost(const char* host, SmString* out) {
  out->Assign(host);
  out->ToLower();
}

void NormaliseService(const char* service, SmString* out) {
  out->Assign(service);
  out->ToLower();
  out->Replace('=', '@');
}

}  // namespace

SessionData::SessionData() : directory_(SessionDirectoryPath()) {}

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
  if (section.IsEmpty()) return Check::kUnknown;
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

bool SessionData::Connect() {
  if (connected_ && !OwnsLink()) ForgetInheritedLink();
  RetryKeptReleases(false);
  if (connected_) {
    const bool thorough = verify_next_;
    verify_next_ = false;
    if (CheckSession(thorough) != Check::kLost) return true;
    // Deleted or replaced under the link: the link is given up (in its own
    // session only, if that is still there), and this call says so.
    failure::NoteCause(
        "the session was removed or replaced under the binding; the next "
        "call connects afresh");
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
  if (lock_name.IsEmpty()) {
    failure::NoteCause("memory ran out");
    return false;
  }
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
    // What cannot be read or removed now is left for the next first opener.
    if (have_server) RemoveStaleServerFile(directory_, host_, server.Text());
    held = true;
  } else {
    held = WaitBounded(lock);
  }
  if (!held) {
    // Never counted in: leave unconnected, so the next transfer retries.
    failure::NoteCause("another process held the host's lock too long");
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
  // The claim of a session this call makes, kept until its first link is
  // counted: a session that cannot be joined is taken back through it.
  platform::FileClaim claim = nullptr;
  bool created = false;
  id = SessionId(true, &file, nullptr, &created, &hold, &claim);
  if (id != 0 && hold == nullptr) {
    hold = platform::HoldSession(directory_.Text(), id, nullptr);
  }
  Raise raised = id != 0 && hold != nullptr
                     ? RaiseCount(host_, service_, file, !created, &tag)
                     : Raise::kFailed;
  if (raised == Raise::kDamaged) {
    // Replaced by a new session rather than joined.
    platform::ReleaseSessionHold(hold);
    hold = nullptr;
    platform::KeepClaimedFile(claim);
    claim = nullptr;
    SmString section = SectionSafeName(service_.Text());
    if (section.IsEmpty()) {
      id = 0;
      created = false;
    } else {
      id = CreateSession(directory_, host_, server.Text(), section.Text(), id,
                         &created, &hold, &claim);
    }
    raised = Raise::kFailed;
    if (id != 0 && hold != nullptr && SessionFileName(directory_, id, &file)) {
      raised = RaiseCount(host_, service_, file, !created, &tag);
    }
  }
  counted = raised == Raise::kCounted;
  if (created && raised == Raise::kFailed) {
    // A session nobody could join (its first count is missing) would only
    // stay behind.
    platform::RemoveClaimedFile(claim);
  } else {
    platform::KeepClaimedFile(claim);
  }
  platform::ReleaseSemaphore(lock, 1, nullptr);
  if (!counted) {
    platform::ReleaseSessionHold(hold);
    platform::CloseSync(lock);
    ReportError(kAppIdSelf, 0, "Connect link count could not be written");
    // A damaged file stops every connect the same way: say which one.
    if (have_server) ReportIfDamaged(server.Text());
    if (!file.IsEmpty()) ReportIfDamaged(file.Text());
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
    GiveBackLink(record);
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

int32_t SessionData::SessionId(bool create, SmString* path, SmString* tag,
                               bool* created, platform::SessionHold* hold,
                               platform::FileClaim* claim) {
  if (created != nullptr) *created = false;
  if (claim != nullptr) *claim = nullptr;
  if (fixed_id_ != 0 && OwnsLink()) {
    *path = fixed_file_;
    if (tag != nullptr) *tag = fixed_tag_;
    return fixed_id_;
  }
  SmString server;
  if (!ServerFilePath(&server) || service_.IsEmpty()) return 0;
  SmString section = SectionSafeName(service_.Text());
  if (section.IsEmpty()) return 0;
  // An unreadable server file is a failure, never a host without sessions.
  int32_t id = 0;
  if (!ReadServerEntry(server.Text(), section.Text(), &id)) return 0;
  if (id != 0 && create) {
    // A server entry whose session file is gone names a deleted session;
    // a new one takes its place rather than the old file being recreated.
    SmString file;
    if (!SessionFileName(directory_, id, &file)) return 0;  // out of memory
    if (!platform::PathExists(file.Text())) {
      id = CreateSession(directory_, host_, server.Text(), section.Text(), id,
                         created, hold, claim);
    }
  } else if (id == 0 && create) {
    id = CreateSession(directory_, host_, server.Text(), section.Text(), 0,
                       created, hold, claim);
  }
  // Without its file's name no session may be joined: an empty path would
  // read as a damaged session, which a connect replaces.
  if (id != 0 && !SessionFileName(directory_, id, path)) {
    if (claim != nullptr) {
      platform::RemoveClaimedFile(*claim);
      *claim = nullptr;
    }
    return 0;
  }
  if (tag != nullptr) tag->Assign(nullptr);
  return id;
}

}  // namespace zaridere
