// SPDX-License-Identifier: MIT
// The five exported calls: the only extern "C" boundary. Each forwards to
// its working routine; no exception leaves the library, and none turns
// into a success: a call that fails on the way answers a failure status.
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
  try {
    zaridere::SessionCreate(handle, host, service);
  } catch (...) {
    if (handle != nullptr) handle->status = SM_NOT_CONNECTED;
  }
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_delete(SmHandle* handle) {
  try {
    zaridere::SessionDelete(handle);
  } catch (...) {
  }
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_getdata(SmHandle* handle,
                                                  DataBuffer* out) {
  try {
    zaridere::GetData(handle, out);
  } catch (...) {
    zaridere::ClearBufferOut(out);
    if (handle != nullptr) handle->status = SM_NO_DATA;
  }
}

ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_putdata(SmHandle* handle,
                                                  DataBuffer* in) {
  try {
    zaridere::PutData(handle, in);
  } catch (...) {
    if (handle != nullptr) handle->status = SM_NO_DATA;
  }
}

}  // extern "C"
