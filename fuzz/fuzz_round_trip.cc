// SPDX-License-Identifier: MIT
// Any bytes as an item: pack, encode, decode and unpack must give it back
// byte for byte, and the container and text must be exactly the plain
// writers' ones. The encoder's vector path must give the tables' text for
// the raw bytes too, at every length and alignment the input brings.
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/base64.h"
#include "codec/codec_reference.h"
#include "codec/packed_payload.h"
#include "common/platform.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zaridere;
  if (size > (1u << 24)) return 0;
  const reference::Bytes item(data, data + size);

  {
    const size_t chars = (size + 2) / 3 * 4;
    std::string fast(chars, '\0');
    std::string tables(chars, '\0');
    codec_internal::EncodeText(data, size, fast.data());
    codec_internal::EncodeByTables(data, size, tables.data());
    FUZZ_CHECK(fast == tables);
  }

  DataBuffer in{static_cast<int32_t>(size), const_cast<uint8_t*>(data)};
  DataBuffer packed{};
  FUZZ_CHECK(PackPayload(&in, &packed) == 0);
  FUZZ_CHECK(static_cast<uint64_t>(packed.length) <=
             codec_internal::PackedSizeBound(data, static_cast<int32_t>(size)));
  FUZZ_CHECK(packed.bytes[packed.length] == 0);
  const reference::Bytes container(packed.bytes, packed.bytes + packed.length);
  FUZZ_CHECK(container == reference::Pack(item));

  char* text = EncodeBase64(&packed);
  platform::Free(packed.bytes);
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(std::string(text) == reference::Encode(container));

  DataBuffer decoded{};
  FUZZ_CHECK(DecodeBase64Text(text, &decoded) == 0);
  platform::Free(text);
  FUZZ_CHECK(static_cast<size_t>(decoded.length) == container.size());
  FUZZ_CHECK(std::memcmp(decoded.bytes, container.data(), container.size()) ==
             0);

  DataBuffer back{};
  FUZZ_CHECK(UnpackPayload(&decoded, &back) == 0);
  platform::Free(decoded.bytes);
  FUZZ_CHECK(static_cast<size_t>(back.length) == size);
  FUZZ_CHECK(size == 0 || std::memcmp(back.bytes, data, size) == 0);
  FUZZ_CHECK(back.bytes[back.length] == 0);
  platform::Free(back.bytes);
  return 0;
}
