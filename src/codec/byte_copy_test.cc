// SPDX-License-Identifier: MIT
#include "codec/byte_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zaridere {
namespace {

// Both ways of copying (whole, and in pieces when the destination lies just
// past a multiple of 4096 bytes after the source) copy every byte and no
// more.
TEST(CopyBytes, CopiesExactlyAtEverySkew) {
  std::vector<uint8_t> src(20000);
  for (size_t i = 0; i < src.size(); ++i) {
    src[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  std::vector<uint8_t> dst(3 * 8192 + src.size() + 4096);
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049},
        size_t{3071}, size_t{4096}, size_t{10001}, src.size()}) {
    for (size_t skew : {size_t{0}, size_t{1}, size_t{8}, size_t{31}, size_t{63},
                        size_t{64}, size_t{1000}}) {
      std::fill(dst.begin(), dst.end(), 0xEE);
      // dst - src is skew past a multiple of 4096.
      const uintptr_t s = reinterpret_cast<uintptr_t>(src.data());
      const uintptr_t d0 = reinterpret_cast<uintptr_t>(dst.data()) + 4096;
      const uintptr_t d = d0 + ((s + skew - d0) & 4095);
      uint8_t* out = reinterpret_cast<uint8_t*>(d);
      codec_internal::CopyBytes(out, src.data(), size);
      SCOPED_TRACE(size);
      SCOPED_TRACE(skew);
      ASSERT_EQ(((d - s) & 4095), skew);
      ASSERT_TRUE(std::equal(src.begin(), src.begin() + size, out));
      EXPECT_EQ(out[size], 0xEE);
      EXPECT_EQ(out[-1], 0xEE);
    }
  }
}

}  // namespace
}  // namespace zaridere
