// SPDX-License-Identifier: MIT
#include "codec/packed_payload.h"

#include <bit>
#include <cstring>

#include "codec/byte_copy.h"
#include "common/platform.h"

#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZR_PACK_AVX2 1
#else
#define ZR_PACK_AVX2 0
#endif

namespace zaridere {

namespace codec_internal {
namespace {

constexpr uint8_t kEscape = 0xFF;
constexpr size_t kMaxPiece = 255;
constexpr size_t kHeaderSize = 8;
// Covers the 8 header bytes and a run of 0xFF at the very end of the input.
constexpr uint64_t kBoundSlack = 112;
constexpr uint8_t kMarkerLittle = 0x4C;  // 'L'
constexpr uint8_t kMarkerBig = 0x42;     // 'B'
constexpr uint8_t kHostMarker =
    std::endian::native == std::endian::big ? kMarkerBig : kMarkerLittle;

// Word-at-a-time helpers. The loads and stores move bytes unchanged (the
// word is only compared or stored back), so host byte order never matters.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
// 0x80 in exactly the bytes of v that are zero.
inline uint64_t ZeroBytes(uint64_t v) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((v & kLow7) + kLow7) | v | kLow7);
}
// The memory position (0 to 7) of the first byte that `marks` marks.
inline size_t FirstMarked(uint64_t marks) {
  return static_cast<size_t>(std::endian::native == std::endian::little
                                 ? std::countr_zero(marks)
                                 : std::countl_zero(marks)) /
         8;
}

// Counts the maximal runs of one to three 0xFF bytes followed by a byte
// other than 0xFF: apart from a run at the very end, only their pieces make
// the container longer than the input.
uint64_t CountShortEscapeRuns(const uint8_t* p, const uint8_t* end) {
  uint64_t a = 0;
  while (p < end) {
    const void* hit = std::memchr(p, kEscape, static_cast<size_t>(end - p));
    if (hit == nullptr) break;
    const uint8_t* run = static_cast<const uint8_t*>(hit);
    p = run;
    while (p < end && *p == kEscape) ++p;
    if (p - run <= 3 && p < end) ++a;
  }
  return a;
}

// Length of the piece at s[0]: equal bytes, at most 255, at most `left`.
inline size_t PieceLength(const uint8_t* s, size_t left) {
  const uint8_t v = s[0];
  const size_t limit = left < kMaxPiece ? left : kMaxPiece;
  size_t k = 1;
  const uint64_t spread = 0x0101010101010101ull * v;
  while (k + 8 <= limit && Load64(s + k) == spread) k += 8;
  while (k < limit && s[k] == v) ++k;
  return k;
}

#if ZR_PACK_AVX2
// The fast path below for 32 bytes at a time: stores them all and answers
// how many are literal before the first 0xFF or start of a run of four (32
// when none is). Reads s[0..35).
__attribute__((target("avx2"))) inline size_t LiteralRunAvx2(const uint8_t* s,
                                                             uint8_t* w) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i x1 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
  const __m256i x2 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2));
  const __m256i x3 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 3));
  const __m256i run = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(x, x1), _mm256_cmpeq_epi8(x, x2)),
      _mm256_cmpeq_epi8(x, x3));
  const __m256i escape = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(-1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), x);
  const uint32_t stops =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(run, escape)));
  return stops == 0 ? 32 : static_cast<size_t>(std::countr_zero(stops));
}
#endif

// The coding pass: writes the body of `n` bytes from s into w, answers the
// end of what it wrote.
uint8_t* WriteBody(const uint8_t* s, size_t n, uint8_t* w) {
  size_t p = 0;
#if ZR_PACK_AVX2
  const bool avx2 = HasAvx2();
#endif
  while (p < n) {
#if ZR_PACK_AVX2
    // As the eight-byte path, 32 bytes at a time. The store stays inside
    // the working buffer: the body so far is at most p + 3a bytes, and
    // p + 40 is below n + 112.
    if (avx2 && p + 35 <= n) {
      const size_t literal = LiteralRunAvx2(s + p, w);
      w += literal;
      p += literal;
      if (literal == 32) continue;
    }
#endif
    // Fast path, eight bytes at a time: the bytes before the first one that
    // is 0xFF or starts a run of four are literal whatever follows them (a
    // run of two or three that goes on past them is literal either way).
    // All eight are stored and the pointer moves past the literal ones
    // only; the bound leaves room for that (the body so far is at most
    // p + 3a bytes while p + 11 <= n).
    if (p + 11 <= n) {
      const uint64_t x = Load64(s + p);
      const uint64_t runs = (x ^ Load64(s + p + 1)) | (x ^ Load64(s + p + 2)) |
                            (x ^ Load64(s + p + 3));
      const uint64_t stops = ZeroBytes(runs) | ZeroBytes(~x);
      Store64(w, x);
      if (stops == 0) {
        w += 8;
        p += 8;
        continue;
      }
      const size_t literal = FirstMarked(stops);
      w += literal;
      p += literal;
    }
    // One piece; where the fast path stopped, always an escape record.
    const uint8_t v = s[p];
    const size_t k = PieceLength(s + p, n - p);
    if (k > 3 || v == kEscape) {
      w[0] = kEscape;
      w[1] = kEscape;
      w[2] = v;
      w[3] = static_cast<uint8_t>(k);
      w += 4;
    } else {
      for (size_t i = 0; i < k; ++i) w[i] = v;
      w += k;
    }
    p += k;
  }
  return w;
}

void WriteHeader(int32_t n, uint8_t* w) {
  const uint32_t u = static_cast<uint32_t>(n);
  w[0] = 0x43;  // 'C'
  w[1] = 0x53;  // 'S'
  w[2] = 0x30;  // '0'
  w[3] = kHostMarker;
  for (int i = 0; i < 4; ++i) {
    const int shift = kHostMarker == kMarkerLittle ? 8 * i : 24 - 8 * i;
    w[4 + i] = static_cast<uint8_t>(u >> shift);
  }
}

// The unpacking walk over the body c[8..len): answers false as soon as the
// body would produce more than `capacity` bytes into result.
bool ExpandBody(const uint8_t* c, size_t len, uint8_t* result,
                size_t capacity) {
  size_t produced = 0;
  size_t p = kHeaderSize;
  while (p < len) {
    // Everything up to the next 0xFF is literal.
    const void* hit = std::memchr(c + p, kEscape, len - p);
    const size_t stop =
        hit == nullptr
            ? len
            : static_cast<size_t>(static_cast<const uint8_t*>(hit) - c);
    const size_t literal = stop - p;
    if (literal > capacity - produced) return false;
    CopyBytes(result + produced, c + p, literal);
    produced += literal;
    p = stop;
    if (p == len) break;
    if (p + 3 < len && c[p + 1] == kEscape) {
      // A count of 0 produces nothing, even into a full result.
      const size_t count = c[p + 3];
      if (count > capacity - produced) return false;
      std::memset(result + produced, c[p + 2], count);
      produced += count;
      p += 4;
    } else {
      // A 0xFF that starts no complete record stands for itself.
      if (produced == capacity) return false;
      result[produced++] = kEscape;
      p += 1;
    }
  }
  return true;
}

}  // namespace

uint64_t PackedSizeBound(const uint8_t* bytes, int32_t n) {
  if (n <= 0) return kBoundSlack;
  const uint64_t size = static_cast<uint64_t>(n);
  return size + 4 * CountShortEscapeRuns(bytes, bytes + size) + kBoundSlack;
}

}  // namespace codec_internal

using codec_internal::CopyBytes;
using codec_internal::kMaxBlock;

int codec_internal::PackPayloadInPlace(const DataBuffer* in, DataBuffer* out) {
  if (out == nullptr) return -1;
  if (in == nullptr) {
    ClearBuffer(out);
    return 0;
  }
  const int32_t n = in->length;
  // A null bytes address with a positive length is never read; the call
  // fails rather than pretending the item was empty.
  if (n > 0 && in->bytes == nullptr) {
    ClearBuffer(out);
    return -1;
  }
  // No overflow: n < 2^31 and a <= n, so the bound stays below 2^34.
  const uint64_t bound = codec_internal::PackedSizeBound(in->bytes, n);
  // A working buffer that cannot even be sized (beyond the largest block,
  // 32-bit targets only) fails like exhausted memory.
  if (bound > kMaxBlock) {
    ClearBuffer(out);
    return -1;
  }
  auto* work =
      static_cast<uint8_t*>(platform::Alloc(static_cast<size_t>(bound)));
  if (work == nullptr) {
    ClearBuffer(out);
    return -1;
  }
  codec_internal::WriteHeader(n, work);
  uint8_t* end = work + codec_internal::kHeaderSize;
  if (n > 0) {
    end = codec_internal::WriteBody(in->bytes, static_cast<size_t>(n), end);
  }
  const size_t length = static_cast<size_t>(end - work);
  // A container longer than a 32-bit length can carry (only for inputs
  // near 2 GiB rich in short 0xFF runs) fails: its length would wrap.
  if (length > INT32_MAX) {
    platform::Free(work);
    ClearBuffer(out);
    return -1;
  }
  out->length = static_cast<int32_t>(length);
  out->bytes = work;
  return 0;
}

int PackPayload(const DataBuffer* in, DataBuffer* out) {
  if (out == nullptr) return -1;
  DataBuffer work{};
  const int answer = codec_internal::PackPayloadInPlace(in, &work);
  if (answer != 0 || work.bytes == nullptr) {
    *out = work;
    return answer;
  }
  // The working buffer always has slack (the container is at most
  // n + 3a + 11 bytes), so the result is a copy of exactly its length plus
  // the trailing zero byte: callers keep items for long.
  const size_t length = static_cast<size_t>(work.length);
  auto* result = static_cast<uint8_t*>(platform::Alloc(length + 1));
  if (result == nullptr) {
    platform::Free(work.bytes);
    ClearBuffer(out);
    return -1;
  }
  CopyBytes(result, work.bytes, length);
  platform::Free(work.bytes);
  out->length = work.length;
  out->bytes = result;
  return 0;
}

int UnpackPayload(const DataBuffer* in, DataBuffer* out) {
  if (out == nullptr) return -1;
  if (in == nullptr) {
    ClearBuffer(out);
    return 0;
  }
  if (in->bytes == nullptr || in->length < 8) return -1;
  const uint8_t* c = in->bytes;
  const size_t len = static_cast<size_t>(in->length);
  if (c[0] != 0x43 || c[1] != 0x53 || c[2] != 0x30) return -1;
  uint32_t raw = 0;
  if (c[3] == codec_internal::kMarkerLittle) {
    raw = uint32_t{c[4]} | uint32_t{c[5]} << 8 | uint32_t{c[6]} << 16 |
          uint32_t{c[7]} << 24;
  } else if (c[3] == codec_internal::kMarkerBig) {
    raw = uint32_t{c[7]} | uint32_t{c[6]} << 8 | uint32_t{c[5]} << 16 |
          uint32_t{c[4]} << 24;
  } else {
    return -1;
  }
  const int32_t declared = static_cast<int32_t>(raw);
  if (declared < 0) return -1;
  // No overflow: declared + 1 <= 2^31 fits size_t on every target.
  const size_t capacity = static_cast<size_t>(declared);
  auto* result = static_cast<uint8_t*>(platform::Alloc(capacity + 1));
  if (result == nullptr) return -1;

  if (!codec_internal::ExpandBody(c, len, result, capacity)) {
    platform::Free(result);
    return -1;
  }
  out->length = declared;
  out->bytes = result;
  return 0;
}

}  // namespace zaridere
