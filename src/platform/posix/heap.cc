// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdlib>

#include "common/failure_note.h"
#include "common/platform.h"

namespace zaridere::platform::os {

void* Alloc(size_t size) {
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) failure::NoteSystem(nullptr, ENOMEM);
  return block;
}

// A null block is ignored.
void Free(void* block) { std::free(block); }

}  // namespace zaridere::platform::os
