// SPDX-License-Identifier: MIT
#include "api/handle_calls.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api/library.h"
#include "api/session_list.h"
#include "common/failure_note.h"
#include "common/interned.h"
#include "common/load_hooks.h"
#include "common/platform.h"
#include "report/report_error.h"
#include "store/host_lock.h"
#include "store/link_protocol.h"
#include "store/session_data.h"

namespace zaridere {

namespace {

constexpr char kDefaultHost[] = "localhost";

void ClearRecord(SmHandle* handle) { std::memset(handle, 0, sizeof *handle); }

bool ItemNameTerminated(const SmHandle* handle) {
  return std::memchr(handle->item_name, '\0', sizeof handle->item_name) !=
         nullptr;
}

}  // namespace

void ClearBufferOut(DataBuffer* out) noexcept {
  if (out == nullptr) return;
  out->length = 0;
  out->bytes = nullptr;
}

void SessionCreate(SmHandle* handle, const char* host, const char* service) {
  if (handle == nullptr) {
    ReportError(kAppIdSelf, kReportNullHandle,
                "SessionCreate SM handle is Null");
    return;
  }
  const char* host_text =
      (host != nullptr && host[0] != '\0') ? host : kDefaultHost;
  const char* service_text =
      (service != nullptr && service[0] != '\0') ? service : kDefaultService;
  if (handle->session != 0) {
    handle->status = SM_OK;
    {
      SessionRef bound = ListFind(handle->session);
      if (bound.get() != nullptr &&
          bound.get()->Matches(host_text, service_text)) {
        return;
      }
    }
    // A token naming no live binding is an unbound record: bind anew.
    SessionDelete(handle);
  }
  ClearRecord(handle);
  std::unique_ptr<SessionData> session(new (std::nothrow) SessionData);
  // Out of memory: the record stays unbound and says so; item calls then
  // answer SM_BAD_ARGUMENT instead of touching a binding that does not
  // exist.
  if (session == nullptr) {
    failure::NoteCause("memory ran out");
    handle->status = SM_NOT_CONNECTED;
    return;
  }
  MakeSessionDirectory(session->directory());
  // A binding that does not connect now is kept: every item call retries.
  session->Bind(host_text, service_text);
  // Should listing fail for want of memory, the object goes as the failure
  // leaves (giving its link back), and the caller answers SM_NOT_CONNECTED.
  handle->session = ListAppend(session);
}

namespace {

// Why an item call refuses its arguments, for its line.
const char* BadArgument(const SessionData* session, const SmHandle* handle,
                        const DataBuffer* buffer) {
  if (session == nullptr) return "the record is not bound";
  if (buffer == nullptr) return "the buffer is a null pointer";
  if (!ItemNameTerminated(handle)) {
    return "the item name has no terminator in its 524 bytes";
  }
  if (buffer->length < 0) return "the buffer's length is negative";
  return "the buffer's bytes are a null pointer";
}

}  // namespace

void SessionDelete(SmHandle* handle) {
  if (handle == nullptr || handle->session == 0) return;
  SessionRef ref = ListRemove(handle->session);
  std::unique_ptr<SessionData> session = ref.Release();
  if (session == nullptr) return;
  session->DelSessionData();
  session.reset();
  ClearRecord(handle);
}

void PutData(SmHandle* handle, DataBuffer* in) {
  if (handle == nullptr) return;
  handle->status = SM_OK;
  SessionRef ref = ListFind(handle->session);
  SessionData* session = ref.get();
  // A record whose name has no terminator is never read past its field, and
  // bytes behind a null address are never read. A negative length would
  // replace the item with a header no reader accepts, so it is refused and
  // the stored item stays.
  if (session == nullptr || in == nullptr || !ItemNameTerminated(handle) ||
      in->length < 0 || (in->bytes == nullptr && in->length > 0)) {
    failure::NoteCause(BadArgument(session, handle, in));
    handle->status = SM_BAD_ARGUMENT;
    return;
  }
  session->SelectItem(handle->item_name);
  if (!session->Connect()) {
    handle->status = SM_NOT_CONNECTED;
  } else if (!session->WriteItem(in)) {
    // A put whose write did not take effect must not claim success; when
    // the session went meanwhile, the answer says so.
    handle->status = session->Connect() ? SM_NO_DATA : SM_NOT_CONNECTED;
  }
}

namespace {

// One view of the profile files (platform.h, BeginFilesView) while it
// lives, when asked for.
class FilesView {
 public:
  explicit FilesView(bool open) : open_(open) {
    if (open_) platform::BeginFilesView();
  }
  FilesView(const FilesView&) = delete;
  FilesView& operator=(const FilesView&) = delete;
  ~FilesView() {
    if (open_) platform::EndFilesView();
  }

 private:
  bool open_;
};

}  // namespace

void GetData(SmHandle* handle, DataBuffer* out) {
  if (handle == nullptr) return;
  handle->status = SM_OK;
  SessionRef ref = ListFind(handle->session);
  SessionData* session = ref.get();
  if (session == nullptr || out == nullptr || !ItemNameTerminated(handle)) {
    failure::NoteCause(BadArgument(session, handle, out));
    ClearBufferOut(out);
    handle->status = SM_BAD_ARGUMENT;
    return;
  }
  session->SelectItem(handle->item_name);
  bool delivered = false;
  {
    // A connected record's get reads two files (the server file's entry
    // and the item) and takes no lock: one look at what changed serves
    // both. A connect takes the host's lock between its reads, so it looks
    // afresh.
    FilesView view(session->IsConnected());
    if (!session->Connect()) {
      ClearBufferOut(out);
      handle->status = SM_NOT_CONNECTED;
      return;
    }
    delivered = session->ReadItem(out);
  }
  if (delivered) return;
  ClearBufferOut(out);
  // Nothing delivered: when the session went meanwhile, the answer says so.
  // This check looks afresh: the view's look came before the item was
  // missed, and a session removed since must not read as still there.
  handle->status = session->Connect() ? SM_NO_DATA : SM_NOT_CONNECTED;
}

void MemFree(void* bytes) { platform::Free(bytes); }

namespace {

const char* CallName(Call call) {
  switch (call) {
    case Call::kCreate:
      return "ov_sm_tcp_create";
    case Call::kPut:
      return "ov_sm_tcp_putdata";
    case Call::kGet:
      return "ov_sm_tcp_getdata";
  }
  return "";
}

const char* StatusName(uint32_t status) {
  switch (status) {
    case SM_OK:
      return "SM_OK";
    case SM_BAD_ARGUMENT:
      return "SM_BAD_ARGUMENT";
    case SM_NOT_CONNECTED:
      return "SM_NOT_CONNECTED";
    case SM_NO_DATA:
      return "SM_NO_DATA";
  }
  return "an unknown status";
}

// Whether a create left the record bound to a binding that is not
// connected.
bool BoundUnconnected(const SmHandle* handle) {
  if (handle->status != SM_OK || handle->session == 0) return false;
  SessionRef ref = ListFind(handle->session);
  return ref.get() != nullptr && !ref.get()->IsConnected();
}

}  // namespace

void BeginCall(Call call) noexcept { failure::Begin(CallName(call)); }

void CallThrew() noexcept { failure::NoteCause("memory ran out"); }

void EndCall(Call call, const SmHandle* handle) noexcept {
  if (!failure::DebugLinesWanted()) return;
  try {
    const char* name = failure::CallName();
    char line[failure::kLongestNotedPath + 1024];
    if (handle == nullptr) {
      std::snprintf(line, sizeof line,
                    "zaridere: %s: the record is a null pointer (nothing "
                    "done)",
                    name);
      platform::WriteDiagnosticLine(line);
      return;
    }
    char reason[failure::kLongestNotedPath + 512];
    const failure::Kind kind = failure::Describe(reason, sizeof reason);
    const uint32_t status = handle->status;
    bool unconnected = false;
    if (status == SM_OK) {
      unconnected = call == Call::kCreate && BoundUnconnected(handle);
      if (!unconnected) return;
    } else if (status == SM_NO_DATA) {
      // A get of an item that is not there did its work.
      if (call == Call::kGet && kind == failure::Kind::kNone) return;
    }
    if (kind == failure::Kind::kNone) {
      std::snprintf(reason, sizeof reason, "%s",
                    status == SM_NO_DATA ? "the item could not be stored"
                                         : "the session could not be "
                                           "connected");
    }
    const bool named = kind == failure::Kind::kSystem;
    std::snprintf(line, sizeof line, "zaridere: %s: %s%s%s%s%s", name, reason,
                  named ? "" : " (", named ? "" : StatusName(status),
                  named ? "" : ")",
                  unconnected ? "; bound, not connected" : "");
    platform::WriteDiagnosticLine(line);
  } catch (...) {
  }
}

void LibraryAttach() {}

void LibraryDetach(UnloadKind kind) {
  // An ending process's other threads were ended wherever they stood: from
  // here on nothing they may have held is waited for (see ListDrain).
  if (kind == UnloadKind::kExitThreadsGone) g_process_ending.store(true);
  const bool calls_may_run = kind == UnloadKind::kExit;
  // A child made by fork() inherits the list, but only the links it made
  // itself are its own: those it gives back, its parent's it forgets.
  bool forked = platform::IsForkedChild();
  if (forked) {
    ListDrain(
        [](SessionData& s) {
          if (s.IsConnected()) {
            s.DelSessionData();
          } else {
            s.ForgetInheritedLink();
          }
        },
        calls_may_run);
  } else {
    // Every listed object gives its link back. The objects go too: records
    // still bound afterwards hold tokens that name nothing.
    ListDrain([](SessionData& s) { s.DelSessionData(); }, calls_may_run);
  }
  // Decrements that had to wait are made now, or reported lost.
  RetryKeptReleases(true);
  // After FreeLibrary or dlclose() no call comes any more: what the list,
  // the kept decrements and locks and the interned texts took goes too. At
  // exit it stays for the threads that run on.
  const bool unloading = kind == UnloadKind::kUnload;
  CloseKeptLocks(unloading);
  if (unloading) {
    FreeKeptReleases();
    ListFree();
    FreeInternedTexts();
  }
}

void LibraryLoadHook() noexcept {
  try {
    LibraryAttach();
  } catch (...) {
  }
}

void LibraryUnloadHook(UnloadKind kind) noexcept {
  try {
    LibraryDetach(kind);
  } catch (...) {
  }
}

}  // namespace zaridere
