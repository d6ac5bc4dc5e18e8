#include "api/handle_calls.h"

#include "api/library.h"
#include "common/platform.h"

namespace zaridere {

// Placeholder until binding lands.
void SessionCreate(SmHandle* handle, const char*, const char*) {
  if (handle != nullptr) handle->status = SM_OK;
}
void SessionDelete(SmHandle*) {}
void PutData(SmHandle* handle, DataBuffer*) {
  if (handle != nullptr) handle->status = SM_BAD_ARGUMENT;
}
void GetData(SmHandle* handle, DataBuffer*) {
  if (handle != nullptr) handle->status = SM_BAD_ARGUMENT;
}
void MemFree(void* bytes) { platform::Free(bytes); }

void LibraryAttach() {}
void LibraryDetach() {}

}  // namespace zaridere
