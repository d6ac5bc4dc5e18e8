// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "common/platform.h"

namespace zaridere::platform::os {

// The block comes zeroed; size 0 becomes 1, so null always means failure.
void* Alloc(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

// A null block is ignored.
void Free(void* block) { std::free(block); }

}  // namespace zaridere::platform::os
