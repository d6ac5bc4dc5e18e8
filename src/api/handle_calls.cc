#include "api/handle_calls.h"

#include <cstring>
#include <new>

#include "api/library.h"
#include "api/session_list.h"
#include "common/platform.h"
#include "report/report_error.h"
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
    SessionData* bound = ListFind(handle->session);
    if (bound != nullptr && bound->Matches(host_text, service_text)) return;
    // A token naming no live binding is an unbound record: bind anew.
    if (bound != nullptr) SessionDelete(handle);
  }
  ClearRecord(handle);
  SessionData* session = new (std::nothrow) SessionData;
  // Out of memory: the record stays unbound, so item calls answer
  // SM_BAD_ARGUMENT instead of touching a binding that does not exist.
  if (session == nullptr) return;
  session->Bind(host_text, service_text);
  uint32_t token = ListAppend(session);
  if (token == 0) {
    delete session;  // gives the link back
    return;
  }
  handle->session = token;
}

void SessionDelete(SmHandle* handle) {
  if (handle == nullptr || handle->session == 0) return;
  SessionData* session = ListRemove(handle->session);
  if (session == nullptr) return;
  session->DelSessionData();
  delete session;
  ClearRecord(handle);
}

void PutData(SmHandle* handle, DataBuffer* in) {
  if (handle == nullptr) return;
  handle->status = SM_OK;
  SessionData* session = ListFind(handle->session);
  // A record whose name has no terminator is never read past its field, and
  // bytes behind a null address are never read.
  if (session == nullptr || in == nullptr || !ItemNameTerminated(handle) ||
      (in->bytes == nullptr && in->length > 0)) {
    handle->status = SM_BAD_ARGUMENT;
    return;
  }
  session->SelectItem(handle->item_name);
  session->Connect();
  bool stored = session->WriteItem(in);
  if (!session->IsConnected()) {
    handle->status = SM_NOT_CONNECTED;
  } else if (!stored) {
    // A put whose write did not take effect must not claim success.
    handle->status = SM_NO_DATA;
  }
}

void GetData(SmHandle* handle, DataBuffer* out) {
  if (handle == nullptr) return;
  handle->status = SM_OK;
  SessionData* session = ListFind(handle->session);
  if (session == nullptr || out == nullptr || !ItemNameTerminated(handle)) {
    handle->status = SM_BAD_ARGUMENT;
    return;
  }
  session->SelectItem(handle->item_name);
  session->Connect();
  if (session->ReadItem(out)) return;
  out->length = 0;
  out->bytes = nullptr;
  handle->status = session->IsConnected() ? SM_NO_DATA : SM_NOT_CONNECTED;
}

void MemFree(void* bytes) { platform::Free(bytes); }

void LibraryAttach() { ListLockCreate(); }

void LibraryDetach() {
  // A child made by fork() inherits the list but owns none of its links;
  // it forgets them instead of giving the parent's links back.
  if (platform::IsForkedChild()) {
    ListDrain([](SessionData* s) {
      s->ForgetInheritedLink();
      delete s;
    });
    return;
  }
  // Every listed object gives its link back. The objects go too: records
  // still bound afterwards hold tokens that name nothing.
  ListDrain([](SessionData* s) {
    s->DelSessionData();
    delete s;
  });
  ListLockClose();
}

}  // namespace zaridere
