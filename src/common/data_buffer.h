// SPDX-License-Identifier: MIT
// DataBuffer is the public record (a signed 32-bit length and the address of
// the bytes); the codecs and the item calls pass it between each other.
#ifndef ZARIDERE_COMMON_DATA_BUFFER_H_
#define ZARIDERE_COMMON_DATA_BUFFER_H_

#include "zaridere/zaridere.h"

namespace zaridere {

using ::DataBuffer;

// What a call leaves in a buffer it delivers nothing into: no length and
// no bytes, so the caller's free of it does nothing.
inline void ClearBuffer(DataBuffer* b) {
  b->length = 0;
  b->bytes = nullptr;
}

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_DATA_BUFFER_H_
