// SPDX-License-Identifier: MIT
// Any bytes as a text (up to the first zero byte): DecodeBase64Text must
// answer as validating, filtering and decoding in turn do, hand out a block
// of exactly the kept characters plus one byte holding the groups' bytes and
// then zeros, and leave out untouched when it refuses. The decoder's fast
// paths must decode the same groups as the tables alone.
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/base64.h"
#include "codec/codec_reference.h"
#include "common/platform.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zaridere;
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));

  {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    std::string fast(text.size() + 3, '\0');
    std::string tables(text.size() + 3, '\0');
    const size_t groups = codec_internal::DecodeFastGroups(
        t, text.size(), reinterpret_cast<uint8_t*>(fast.data()));
    FUZZ_CHECK(groups ==
               codec_internal::DecodeGroupsByTable(
                   t, text.size(), reinterpret_cast<uint8_t*>(tables.data())));
    FUZZ_CHECK(fast.compare(0, 3 * groups, tables, 0, 3 * groups) == 0);
  }

  uint8_t sentinel = 0;
  DataBuffer out{77, &sentinel};
  const int answer = DecodeBase64Text(text.c_str(), &out);
  const auto expected = reference::Decode(text);
  // A negative decoded length is refused.
  FUZZ_CHECK(answer == (expected && expected->length >= 0 ? 0 : -1));
  if (answer != 0) {
    FUZZ_CHECK(out.length == 77 && out.bytes == &sentinel);
    return 0;
  }
  FUZZ_CHECK(out.length == expected->length);
  // Reading the block's whole m + 1 bytes also checks its size under the
  // address sanitizer.
  const size_t block = expected->kept + 1;
  for (size_t i = 0; i < block; ++i) {
    const uint8_t want = i < expected->groups.size() ? expected->groups[i] : 0;
    FUZZ_CHECK(out.bytes[i] == want);
  }
  platform::Free(out.bytes);
  return 0;
}
