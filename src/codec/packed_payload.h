// SPDX-License-Identifier: MIT
// The packed payload container: a four-byte magic ("CS0L" or "CS0B"), the
// item's length as a signed 32-bit number in the byte order the fourth byte
// names, and the item's bytes run-length coded. Every stored item goes
// through it before its base64 encoding, so the layout is fixed to the byte.
//
// Both calls are plain functions of their two records: no state, safe on any
// number of threads at once.
#ifndef ZARIDERE_CODEC_PACKED_PAYLOAD_H_
#define ZARIDERE_CODEC_PACKED_PAYLOAD_H_

#include <cstddef>
#include <cstdint>

#include "common/data_buffer.h"

namespace zaridere {

// Packs in's bytes. Answers 0 with out holding the container's length and a
// new platform::Alloc'd block of exactly that length plus one zero byte,
// which the caller releases with platform::Free; in is only read.
// Null records: (null, given) answers 0 with out cleared; (given, null) and
// (null, null) answer -1 and touch nothing.
// Answers -1 with out cleared when memory is exhausted, when in has a null
// bytes address and a positive length, or when the container would not fit
// a 32-bit length.
// A negative length packs to the bare header carrying that length.
int PackPayload(const DataBuffer* in, DataBuffer* out);

// Unpacks a container. Answers 0 with out holding the declared length and a
// new platform::Alloc'd block of that length plus one zero byte; bytes that
// the body does not produce are zero. Null records as for PackPayload.
// Answers -1 with out untouched for a null bytes address, fewer than 8
// bytes, a wrong magic or marker, a negative declared length, a body that
// produces more bytes than declared, and exhausted memory.
int UnpackPayload(const DataBuffer* in, DataBuffer* out);

namespace codec_internal {
// The size of the packer's working buffer for these bytes: n + 4a + 112,
// where a counts the maximal runs of one to three 0xFF bytes that a byte
// other than 0xFF follows (112 for n <= 0). Every container is at most
// this long. For tests.
uint64_t PackedSizeBound(const uint8_t* bytes, int32_t n);

// PackPayload without the final copy: out's block is the working buffer,
// PackedSizeBound bytes long, whose bytes past the container are
// unspecified; for callers that release the container at once. The same
// answers and null rules.
int PackPayloadInPlace(const DataBuffer* in, DataBuffer* out);
}  // namespace codec_internal

}  // namespace zaridere

#endif  // ZARIDERE_CODEC_PACKED_PAYLOAD_H_
