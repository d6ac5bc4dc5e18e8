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

}  // namespace zaridere

#endif  // ZARIDERE_API_HANDLE_CALLS_H_
