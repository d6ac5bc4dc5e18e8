// SPDX-License-Identifier: MIT
// The library's own heap, so that what it hands out is released into the
// same heap whatever runtime the caller uses.
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

namespace {
HANDLE LibraryHeap() {
  // Thread-safe one-time creation; the process heap stands in if a private
  // heap cannot be made.
  static HANDLE heap = [] {
    HANDLE h = HeapCreate(0, 0, 0);
    return h != nullptr ? h : GetProcessHeap();
  }();
  return heap;
}
}  // namespace

void* Alloc(size_t size) {
  void* block =
      HeapAlloc(LibraryHeap(), HEAP_ZERO_MEMORY, size == 0 ? 1 : size);
  // HeapAlloc sets no last error of its own.
  if (block == nullptr) NoteFailure(nullptr, ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void Free(void* block) {
  if (block != nullptr) HeapFree(LibraryHeap(), 0, block);
}

}  // namespace zaridere::platform::os
