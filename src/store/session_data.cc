#include "store/session_data.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/os_generation.h"
#include "common/profile_number.h"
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

bool WaitBounded(platform::SyncHandle lock) {
  for (int step = 0; step < kLockWaitSteps; ++step) {
    uint32_t w = platform::Wait(lock, kLockWaitStepMs);
    if (w == platform::kWaitObject0 || w == platform::kWaitAbandoned) {
      return true;
    }
    if (w != platform::kWaitTimeout) return false;
  }
  return false;
}

HostFilesGuard::HostFilesGuard(const SmString& host, bool always) {
  if (!always && !platform::ProfileRewritesInPlace()) return;
  SmString name = HostFilesMutexName(host.Text());
  if (name.IsEmpty()) return;
  uint32_t error = 0;
  mutex_ = platform::CreateMutex(name.Text(), &error);
  // Without the lock the files are still used: a lost race then costs what
  // it costs without any lock, and nothing is released that is not held.
  if (mutex_ != nullptr) held_ = WaitBounded(mutex_);
}

HostFilesGuard::~HostFilesGuard() {
  if (held_) platform::ReleaseMutex(mutex_);
  platform::CloseSync(mutex_);
}

SessionData::SessionData() {
  char base[256] = {};
  if (OsGeneration() == 1) {
    LocalLowPath(base, sizeof base);
  } else {
    platform::WindowsDirectory(base, sizeof base);
  }
  // Without a base folder there is no session directory at all: the
  // directory stays absent, so no path is ever built relative to the root
  // or the current folder.
  if (base[0] != '\0') {
    directory_.Format("%s%cTemp", base, platform::PathSeparator());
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
}

SessionData& SessionData::Bind(const char* host, const char* service) {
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
  return connected_ == 1 && owner_pid_ == platform::ProcessId();
}

bool SessionData::IsConnected() const { return OwnsLink(); }

void SessionData::ForgetInheritedLink() {
  // The handle is the parent's too: closing our copy could look like the
  // last close of the object, so it is left alone.
  fixed_id_ = 0;
  connected_ = 0;
  host_lock_ = nullptr;
  owner_pid_ = 0;
}

SessionData& SessionData::Connect() {
  if (connected_ == 1 && !OwnsLink()) ForgetInheritedLink();
  if (connected_ == 1) return *this;
  if (service_.IsEmpty()) service_.Assign(kDefaultService);
  if (host_.IsEmpty() || service_.IsEmpty()) return *this;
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
    return *this;
  }
  bool held;
  if (error != platform::kErrorAlreadyExists) {
    if (have_server) platform::RemoveFile(server.Text());
    held = true;
  } else {
    held = WaitBounded(lock);
  }
  if (!held) {
    // Never counted in: leave unconnected, so the next transfer retries.
    platform::CloseSync(lock);
    ReportError(kAppIdSelf, 0, "Connect host lock wait timed out");
    return *this;
  }
  host_lock_ = lock;
  int32_t n = 0;
  ReadCounter(kLinkCountKey, &n);
  WriteCounter(kLinkCountKey, n + 1);
  // Taken under the host lock, before anyone could delete the session.
  fixed_id_ = SessionId(false, &fixed_file_);
  platform::ReleaseSemaphore(host_lock_, 1, nullptr);
  connected_ = 1;
  owner_pid_ = platform::ProcessId();
  return *this;
}

SessionData& SessionData::DelSessionData() {
  if (connected_ == 1 && !OwnsLink()) ForgetInheritedLink();
  if (connected_ == 1) {
    if (WaitBounded(host_lock_)) {
      int32_t n = 0;
      ReadCounter(kLinkCountKey, &n);
      n -= 1;
      WriteCounter(kLinkCountKey, n);
      if (n == 0) {
        DeleteSession();
      } else if (n < 0) {
        ReportError(kAppIdSelf, kReportLinkcountNegative,
                    "linkCount negative value ");
        DeleteSession();
      }
      fixed_id_ = 0;
      platform::ReleaseSemaphore(host_lock_, 1, nullptr);
    } else {
      // Without the lock the count cannot be changed safely; the link is
      // left counted rather than racing another holder.
      ReportError(kAppIdSelf, 0,
                  "DelSessionData host lock wait timed out, link kept");
    }
  } else {
    ReportError(kAppIdSelf, 0,
                "DelSessionData Session Data bit is not connect step waning");
  }
  connected_ = 0;
  owner_pid_ = 0;
  fixed_id_ = 0;
  fixed_file_.Assign(nullptr);
  ForgetMemo();
  host_.Assign(nullptr);
  service_.Assign(nullptr);
  item_.Assign(nullptr);
  if (host_lock_ != nullptr) platform::CloseSync(host_lock_);
  host_lock_ = nullptr;
  return *this;
}

bool SessionData::ServerFilePath(SmString* path) const {
  if (directory_.IsEmpty() || host_.IsEmpty()) return false;
  SmString file_host = ServerFileStem(host_.Text());
  return path->Format("%s%c%s.svr", directory_.Text(),
                      platform::PathSeparator(), file_host.Text());
}

SessionData& SessionData::DeleteSession() {
  SmString server;
  if (!ServerFilePath(&server)) return *this;
  SmString section = SectionSafeName(service_.Text());
  bool removed = true;
  {
    HostFilesGuard guard(host_, false);
    int32_t id = static_cast<int32_t>(platform::GetProfileInt(
        kServerSection, section.Text(), 0, server.Text()));
    if (id == 0) return *this;
    SmString zero;
    zero.Format("%ld", 0L);
    platform::WriteProfileString(kServerSection, section.Text(), zero.Text(),
                                 server.Text());
    SmString file;
    file.Format("%s%c%ld.svc", directory_.Text(), platform::PathSeparator(),
                static_cast<long>(id));
    removed = platform::RemoveFile(file.Text());
  }
  if (!removed) ReportError(kAppIdSelf, 0, "Session delete File Delete fail");
  return *this;
}

int32_t SessionData::CreateSessionId(const char* server_file,
                                     const char* section) {
  // Creation is serialized per host, so two processes never make two ids
  // for one service; the re-read under the lock sees a winner's id.
  HostFilesGuard guard(host_, true);
  int32_t id = static_cast<int32_t>(
      platform::GetProfileInt(kServerSection, section, 0, server_file));
  if (id != 0) return id;
  // The id names the session file, and ids of one second would share it:
  // the file is claimed exclusively, and a taken number moves on to the
  // next free one.
  id = static_cast<int32_t>(platform::Now());
  SmString file;
  for (int tries = 0; tries < 100000; ++tries, ++id) {
    if (id == 0) id = 1;
    file.Format("%s%c%ld.svc", directory_.Text(), platform::PathSeparator(),
                static_cast<long>(id));
    if (platform::CreateFileExclusive(file.Text())) break;
    // Nothing can be created here at all: later writes fail the same way.
    if (!platform::PathExists(file.Text())) break;
  }
  SmString text;
  text.Format("%ld", static_cast<long>(id));
  platform::WriteProfileString(kServerSection, section, text.Text(),
                               server_file);
  return id;
}

int32_t SessionData::SessionId(bool create, SmString* path) {
  if (fixed_id_ != 0 && OwnsLink()) {
    *path = fixed_file_;
    return fixed_id_;
  }
  SmString server;
  if (!ServerFilePath(&server) || service_.IsEmpty()) return 0;
  SmString section = SectionSafeName(service_.Text());
  int32_t id = static_cast<int32_t>(platform::GetProfileInt(
      kServerSection, section.Text(), 0, server.Text()));
  if (id == 0 && create) id = CreateSessionId(server.Text(), section.Text());
  if (id != 0) {
    path->Format("%s%c%ld.svc", directory_.Text(), platform::PathSeparator(),
                 static_cast<long>(id));
  }
  return id;
}

SessionData& SessionData::ReadCounter(const char* key, int32_t* value) {
  *value = 0;
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file) == 0) return *this;
  SmString section = SectionSafeName(service_.Text());
  *value = static_cast<int32_t>(
      platform::GetProfileInt(section.Text(), key, 0, file.Text()));
  return *this;
}

SessionData& SessionData::WriteCounter(const char* key, int32_t value) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file) == 0) return *this;
  SmString section = SectionSafeName(service_.Text());
  SmString text;
  text.Format("%d", static_cast<int>(value));
  platform::WriteProfileString(section.Text(), key, text.Text(), file.Text());
  return *this;
}

bool SessionData::WriteItemText(const char* key, const char* text) {
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file) == 0) return false;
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
  return platform::WriteProfileStrings(section.Text(), entries, 2, file.Text());
}

SessionData& SessionData::ReadItemText(const char* key, SmString* out) {
  out->Assign(nullptr);
  HostFilesGuard guard(host_, false);
  SmString file;
  if (SessionId(true, &file) == 0) return *this;
  SmString section = SectionSafeName(service_.Text());
  SmString length_key;
  if (!length_key.Format("%s_length", key)) return *this;
  // Both keys come from one reading of the file, so a concurrent write is
  // seen whole or not at all.
  const char* keys[2] = {length_key.Text(), key};
  char* values[2] = {nullptr, nullptr};
  uint32_t lengths[2] = {0, 0};
  if (platform::GetProfileStrings(section.Text(), keys, 2, values, lengths,
                                  file.Text())) {
    int32_t len = static_cast<int32_t>(
        ParseProfileNumber(values[0] != nullptr ? values[0] : ""));
    if (len > 0 && values[1] != nullptr) {
      // A stored text longer than its recorded length is cut to it.
      if (lengths[1] > static_cast<uint32_t>(len)) values[1][len] = '\0';
      out->Adopt(values[1]);
      values[1] = nullptr;
    }
  }
  platform::Free(values[0]);
  platform::Free(values[1]);
  return *this;
}

}  // namespace zaridere
