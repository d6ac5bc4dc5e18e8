// SPDX-License-Identifier: MIT
// The five exported calls: the only extern "C" boundary. Each forwards to
// its working routine; no exception leaves the library, and none turns
// into a success: a call that fails on the way answers a failure status.
// The calls that answer a status say why they failed when asked to
// (docs/DESIGN.md, "A reason for every failure").
#include "api/handle_calls.h"
#include "zaridere/zaridere.h"

extern "C" {

ZARIDERE_API void ZARIDERE_CALL ov_sm_MemFree(void* bytes) {
  try {
    zaridere::MemFree(bytes);
  } catch (...) {
  }
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_create(SmHandle* handle,
                                                 const char* host,
                                                 const char* service) {
  zaridere::BeginCall(zaridere::Call::kCreate);
  try {
    zaridere::SessionCreate(handle, host, service);
  } catch (...) {
    zaridere::CallThrew();
    if (handle != nullptr) handle->status = SM_NOT_CONNECTED;
  }
  zaridere::EndCall(zaridere::Call::kCreate, handle);
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_delete(SmHandle* handle) {
  try {
    zaridere::SessionDelete(handle);
  } catch (...) {
  }
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_getdata(SmHandle* handle,
                                                  DataBuffer* out) {
  zaridere::BeginCall(zaridere::Call::kGet);
  try {
    zaridere::GetData(handle, out);
  } catch (...) {
    zaridere::CallThrew();
    zaridere::ClearBufferOut(out);
    if (handle != nullptr) handle->status = SM_NO_DATA;
  }
  zaridere::EndCall(zaridere::Call::kGet, handle);
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_putdata(SmHandle* handle,
                                                  DataBuffer* in) {
  zaridere::BeginCall(zaridere::Call::kPut);
  try {
    zaridere::PutData(handle, in);
  } catch (...) {
    zaridere::CallThrew();
    if (handle != nullptr) handle->status = SM_NO_DATA;
  }
  zaridere::EndCall(zaridere::Call::kPut, handle);
}

}  // extern "C"
