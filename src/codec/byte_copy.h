// SPDX-License-Identifier: MIT
// Helpers shared by the two codecs: a copy that dodges a slow path of the C
// library's memcpy, and the largest block the codecs ask the heap for.
#ifndef ZARIDERE_CODEC_BYTE_COPY_H_
#define ZARIDERE_CODEC_BYTE_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zaridere::codec_internal {

// No block may be larger than PTRDIFF_MAX: pointer differences inside it
// would overflow. On 32-bit targets this is also well below SIZE_MAX.
inline constexpr uint64_t kMaxBlock = PTRDIFF_MAX;

// True when this processor and system run the codecs' AVX2 paths (checked
// once; always false off x86).
bool HasAvx2();

// Copies n bytes between non-overlapping blocks. glibc copies of 2 KiB to
// 512 KiB with `rep movsb`, which on some processors is many times slower
// when dst - src lies a few bytes past a multiple of 4096 (two page-sized
// heap blocks in a row give exactly that). Copies of at most 2 KiB take
// the vector path instead, so such copies (skews below 64, a margin over
// the skews seen to suffer) go in 1 KiB pieces.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  constexpr size_t kPiece = 1024;
  const uintptr_t skew =
      (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) &
      4095;
  if (n > 2 * kPiece && skew != 0 && skew < 64) {
    while (n > kPiece) {
      std::memcpy(dst, src, kPiece);
      dst += kPiece;
      src += kPiece;
      n -= kPiece;
    }
  }
  if (n != 0) std::memcpy(dst, src, n);
}

}  // namespace zaridere::codec_internal

#endif  // ZARIDERE_CODEC_BYTE_COPY_H_
