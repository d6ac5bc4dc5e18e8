// SPDX-License-Identifier: MIT
// The working routines behind the exported calls.
#ifndef ZARIDERE_API_HANDLE_CALLS_H_
#define ZARIDERE_API_HANDLE_CALLS_H_

#include "zaridere/zaridere.h"

namespace zaridere {

void SessionCreate(SmHandle* handle, const char* host, const char* service);
void SessionDelete(SmHandle* handle);
void PutData(SmHandle* handle, DataBuffer* in);
void GetData(SmHandle* handle, DataBuffer* out);
void MemFree(void* bytes);
// Leaves a non-null out as (0, null): what every failed get hands back.
void ClearBufferOut(DataBuffer* out) noexcept;

// The exported calls that answer a status.
enum class Call { kCreate, kPut, kGet };
// At the start of such a call: forgets the reason noted before
// (common/failure_note.h).
void BeginCall(Call call) noexcept;
// Where the call's working routine threw: the reason is that memory ran
// out, the only exception the routines let through.
void CallThrew() noexcept;
// At the end of such a call, when ZARIDERE_DEBUG asks for it: one line on
// the diagnostics channel saying why the call failed, for a call that
// answers neither SM_OK nor SM_NO_DATA, a put that answers SM_NO_DATA, a
// get that answers it for a noted reason (not a missing item), and a
// create whose binding is kept unconnected (its status stays SM_OK).
void EndCall(Call call, const SmHandle* handle) noexcept;

}  // namespace zaridere

#endif  // ZARIDERE_API_HANDLE_CALLS_H_
