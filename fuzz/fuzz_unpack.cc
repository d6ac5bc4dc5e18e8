// SPDX-License-Identifier: MIT
// Any bytes as a container: UnpackPayload must answer as the plain reader
// does, give the same item with a zero byte after it, and leave out
// untouched when it refuses.
#include <cstdint>
#include <cstring>

#include "codec/codec_reference.h"
#include "codec/packed_payload.h"
#include "common/platform.h"
#include "fuzz_check.h"

namespace {

// The reference reader builds the whole item, so containers that declare
// more than this are left out (their bytes past the body are zeros anyway).
constexpr uint32_t kMaxDeclared = 1u << 20;

// The declared length of a container the reader would accept, else 0.
uint32_t Declared(const uint8_t* c, size_t size) {
  if (size < 8 || c[0] != 0x43 || c[1] != 0x53 || c[2] != 0x30) return 0;
  if (c[3] == 0x42) {
    return uint32_t{c[4]} << 24 | uint32_t{c[5]} << 16 | uint32_t{c[6]} << 8 |
           c[7];
  }
  if (c[3] != 0x4C) return 0;
  return uint32_t{c[7]} << 24 | uint32_t{c[6]} << 16 | uint32_t{c[5]} << 8 |
         c[4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zaridere;
  if (size > INT32_MAX) return 0;
  const uint32_t declared = Declared(data, size);
  if (declared > kMaxDeclared && declared < 0x80000000u) return 0;

  DataBuffer in{static_cast<int32_t>(size), const_cast<uint8_t*>(data)};
  uint8_t sentinel = 0;
  DataBuffer out{77, &sentinel};
  const int answer = UnpackPayload(&in, &out);
  const auto expected = reference::Unpack(data, size);
  FUZZ_CHECK(answer == (expected ? 0 : -1));
  if (answer != 0) {
    FUZZ_CHECK(out.length == 77 && out.bytes == &sentinel);
    return 0;
  }
  FUZZ_CHECK(static_cast<size_t>(out.length) == expected->size());
  FUZZ_CHECK(out.length == 0 ||
             std::memcmp(out.bytes, expected->data(), expected->size()) == 0);
  FUZZ_CHECK(out.bytes[out.length] == 0);
  platform::Free(out.bytes);
  return 0;
}
