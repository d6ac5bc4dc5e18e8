// SPDX-License-Identifier: MIT
#include "codec/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/byte_copy.h"
#include "common/platform.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define ZR_BASE64_SSE2 1
#else
#define ZR_BASE64_SSE2 0
#endif

// AVX2 code is compiled for every x86 target with a target attribute, so
// the rest of the library needs no AVX2 flag; it runs only where the
// processor (and the system, for the wide registers) has AVX2.
#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZR_BASE64_AVX2 1
#define ZR_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define ZR_BASE64_AVX2 0
#endif

namespace zaridere {
namespace {

using codec_internal::CopyBytes;
using codec_internal::kMaxBlock;

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// ---------------------------------------------------------------------------
// Encoding tables. Twelve input bits give two characters with one lookup.

struct CharPair {
  char c[2];
};

constexpr std::array<CharPair, 4096> MakePairs() {
  std::array<CharPair, 4096> pairs{};
  for (int i = 0; i < 4096; ++i) {
    pairs[i].c[0] = kAlphabet[i >> 6];
    pairs[i].c[1] = kAlphabet[i & 63];
  }
  return pairs;
}
constexpr std::array<CharPair, 4096> kPairs = MakePairs();

// Spelled out byte by byte; compilers turn this into one load and a byte
// swap where the host is little-endian.
inline uint64_t LoadBigEndian64(const uint8_t* p) {
  return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 |
         uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 |
         uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

inline void PutPair(char* o, uint64_t bits) {
  std::memcpy(o, kPairs[bits & 0xFFF].c, 2);
}

// Character classes: 0 to 63 are alphabet values, then these.
constexpr uint8_t kClassPad = 64;      // "=": kept, decodes as 0
constexpr uint8_t kClassDropped = 65;  // "-", blank, LF, CR
constexpr uint8_t kClassRefused = 66;  // everything else

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> classes{};
  for (auto& c : classes) c = kClassRefused;
  for (int v = 0; v < 64; ++v) {
    classes[static_cast<uint8_t>(kAlphabet[v])] = static_cast<uint8_t>(v);
  }
  classes[static_cast<uint8_t>(kPad)] = kClassPad;
  for (char c : {'-', ' ', '\n', '\r'}) {
    classes[static_cast<uint8_t>(c)] = kClassDropped;
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// The fast path's tables, one per place in a group of four characters.
// Each gives the character's bits already placed in the group's three
// bytes, laid out so that the OR of a group's four lookups, stored as a
// 32-bit word, puts the three bytes in memory order (the tables follow the
// host's byte order). Any character outside the alphabet ("=" included)
// sets a bit in the fourth byte instead, so one test of the OR both
// validates and decodes a group; a valid group leaves that byte zero.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The word whose memory bytes are b0 b1 b2 flag.
constexpr uint32_t InMemoryOrder(uint32_t b0, uint32_t b1, uint32_t b2,
                                 uint32_t flag) {
  return kLittleEndian ? b0 | b1 << 8 | b2 << 16 | flag << 24
                       : b0 << 24 | b1 << 16 | b2 << 8 | flag;
}
constexpr uint32_t kNotFast = InMemoryOrder(0, 0, 0, 1);

constexpr std::array<uint32_t, 256> MakeGroupTable(int place) {
  std::array<uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const uint32_t v = kClasses[c];
    if (v >= 64) {
      table[c] = kNotFast;
    } else if (place == 0) {
      table[c] = InMemoryOrder(v << 2, 0, 0, 0);
    } else if (place == 1) {
      table[c] = InMemoryOrder(v >> 4, (v & 15) << 4, 0, 0);
    } else if (place == 2) {
      table[c] = InMemoryOrder(0, v >> 2, (v & 3) << 6, 0);
    } else {
      table[c] = InMemoryOrder(0, 0, v, 0);
    }
  }
  return table;
}
constexpr std::array<uint32_t, 256> kD0 = MakeGroupTable(0);
constexpr std::array<uint32_t, 256> kD1 = MakeGroupTable(1);
constexpr std::array<uint32_t, 256> kD2 = MakeGroupTable(2);
constexpr std::array<uint32_t, 256> kD3 = MakeGroupTable(3);

inline uint32_t Group(const uint8_t* t) {
  return kD0[t[0]] | kD1[t[1]] | kD2[t[2]] | kD3[t[3]];
}

// The same from a word holding the four characters as they lie in memory.
// Reading half of the groups this way instead of byte by byte balances the
// processor's load and arithmetic units.
inline uint32_t GroupOfWord(uint32_t w) {
  if constexpr (kLittleEndian) {
    return kD0[w & 255] | kD1[(w >> 8) & 255] | kD2[(w >> 16) & 255] |
           kD3[w >> 24];
  } else {
    return kD0[w >> 24] | kD1[(w >> 16) & 255] | kD2[(w >> 8) & 255] |
           kD3[w & 255];
  }
}

inline uint32_t LoadWord(const uint8_t* t) {
  uint32_t w;
  std::memcpy(&w, t, 4);
  return w;
}

// Writes a valid group's three bytes and a zero byte after them.
inline void PutGroup(uint8_t* o, uint32_t group) { std::memcpy(o, &group, 4); }

// The armour boundary lines, in the order they are tested.
constexpr const char* kBoundaryLines[] = {
    "-----BEGIN CERTIFICATE-----",      "-----END CERTIFICATE-----",
    "-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----",
    "-----BEGIN RSA PRIVATE KEY-----",  "-----END RSA PRIVATE KEY-----",
};

// The length of the boundary line that t (with `left` bytes to the end of
// the text) starts with, or 0.
size_t BoundaryLineAt(const uint8_t* t, size_t left) {
  for (const char* line : kBoundaryLines) {
    const size_t length = std::strlen(line);
    if (length <= left && std::memcmp(t, line, length) == 0) return length;
  }
  return 0;
}

}  // namespace

namespace codec_internal {

size_t DecodeGroupsByTable(const uint8_t* t, size_t left, uint8_t* o) {
  size_t groups = 0;
  while (left >= 16) {
    const uint32_t x0 = Group(t);
    const uint32_t x1 = GroupOfWord(LoadWord(t + 4));
    const uint32_t x2 = Group(t + 8);
    const uint32_t x3 = GroupOfWord(LoadWord(t + 12));
    if (((x0 | x1 | x2 | x3) & kNotFast) != 0) break;
    PutGroup(o, x0);
    PutGroup(o + 3, x1);
    PutGroup(o + 6, x2);
    PutGroup(o + 9, x3);
    t += 16;
    o += 12;
    left -= 16;
    groups += 4;
  }
  while (left >= 4) {
    const uint32_t x = Group(t);
    if ((x & kNotFast) != 0) break;
    PutGroup(o, x);
    t += 4;
    o += 3;
    left -= 4;
    ++groups;
  }
  return groups;
}

#if ZR_BASE64_SSE2
// Sixteen characters per step. Every x86-64 processor has SSE2, so this
// needs no check at run time. The tables need two loads per character;
// this path validates sixteen characters with five range tests and one
// mask.
size_t DecodeGroupsByVector(const uint8_t* t, size_t left, uint8_t* o) {
  // Range tests in signed bytes: c + (128 - lo) is below -127 + (hi - lo)
  // exactly when lo <= c <= hi, for every byte value c.
  const __m128i upper_bias = _mm_set1_epi8(128 - 'A');
  const __m128i lower_bias = _mm_set1_epi8(128 - 'a');
  const __m128i digit_bias = _mm_set1_epi8(128 - '0');
  const __m128i letter_limit = _mm_set1_epi8(-127 + 25);
  const __m128i digit_limit = _mm_set1_epi8(-127 + 9);
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i slash = _mm_set1_epi8('/');
  // Value = c - 65, corrected by the one range that holds c.
  const __m128i base = _mm_set1_epi8(-65);
  const __m128i lower_fix = _mm_set1_epi8(-6);  // 'a' is 26
  const __m128i digit_fix = _mm_set1_epi8(69);  // '0' is 52
  const __m128i plus_fix = _mm_set1_epi8(84);   // '+' is 62
  const __m128i slash_fix = _mm_set1_epi8(81);  // '/' is 63
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i merge_pairs = _mm_set1_epi32(0x00011000);  // 4096, 1
  size_t groups = 0;
  while (left >= 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    const __m128i upper =
        _mm_cmplt_epi8(_mm_add_epi8(c, upper_bias), letter_limit);
    const __m128i lower =
        _mm_cmplt_epi8(_mm_add_epi8(c, lower_bias), letter_limit);
    const __m128i digit =
        _mm_cmplt_epi8(_mm_add_epi8(c, digit_bias), digit_limit);
    const __m128i is_plus = _mm_cmpeq_epi8(c, plus);
    const __m128i is_slash = _mm_cmpeq_epi8(c, slash);
    const __m128i valid =
        _mm_or_si128(_mm_or_si128(upper, lower),
                     _mm_or_si128(_mm_or_si128(digit, is_plus), is_slash));
    if (_mm_movemask_epi8(valid) != 0xFFFF) break;
    const __m128i fix =
        _mm_add_epi8(_mm_add_epi8(_mm_and_si128(lower, lower_fix),
                                  _mm_and_si128(digit, digit_fix)),
                     _mm_add_epi8(_mm_and_si128(is_plus, plus_fix),
                                  _mm_and_si128(is_slash, slash_fix)));
    const __m128i v = _mm_add_epi8(_mm_add_epi8(c, base), fix);
    // 16-bit lanes v0 << 6 | v1, then 32-bit lanes of one group's 24 bits.
    const __m128i pairs = _mm_or_si128(
        _mm_slli_epi16(_mm_and_si128(v, low_bytes), 6), _mm_srli_epi16(v, 8));
    const __m128i bits = _mm_madd_epi16(pairs, merge_pairs);
    // Two groups per 64-bit half, turned into six big-endian bytes and two
    // zero bytes (x86 is little-endian).
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(bits));
    const uint64_t b = static_cast<uint64_t>(
        _mm_cvtsi128_si64(_mm_unpackhi_epi64(bits, bits)));
    const uint64_t ya = __builtin_bswap64(a << 40 | (a >> 32) << 16);
    const uint64_t yb = __builtin_bswap64(b << 40 | (b >> 32) << 16);
    std::memcpy(o, &ya, 8);
    std::memcpy(o + 6, &yb, 8);
    t += 16;
    o += 12;
    left -= 16;
    groups += 4;
  }
  return groups;
}
#endif

#if ZR_BASE64_AVX2
bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// 24 input bytes per step, 12 in each 128-bit lane, 16 characters from each.
ZR_TARGET_AVX2 size_t EncodeBlocksByAvx2(const uint8_t* s, size_t n, char* o) {
  // Each group b0 b1 b2 becomes the 32-bit word whose bytes are b1 b0 b2 b1,
  // so that both 16-bit halves hold two of the four 6-bit values in
  // big-endian order.
  const __m256i spread =
      _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                       2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Values 0 and 2 of each group, moved down to the low bits of bytes 0 and
  // 2 by a high multiply; values 1 and 3 moved up to bytes 1 and 3 by a low
  // multiply.
  const __m256i mask02 = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i shift02 = _mm256_set1_epi32(0x04000040);
  const __m256i mask13 = _mm256_set1_epi32(0x003F03F0);
  const __m256i shift13 = _mm256_set1_epi32(0x01000010);
  // Value to character: the value plus an offset chosen by its range.
  // Ranges: 0-25 (class 13), 26-51 (class 0), 52-61 (1 to 10), 62 (11),
  // 63 (12).
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_six = _mm256_set1_epi8(26);
  const __m256i thirteen = _mm256_set1_epi8(13);
  size_t i = 0;
  // Each lane reads 16 bytes of which it uses 12.
  for (; i + 28 <= n; i += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hi =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_setr_m128i(lo, hi), spread);
    const __m256i v02 =
        _mm256_mulhi_epu16(_mm256_and_si256(in, mask02), shift02);
    const __m256i v13 =
        _mm256_mullo_epi16(_mm256_and_si256(in, mask13), shift13);
    const __m256i values = _mm256_or_si256(v02, v13);
    const __m256i classes = _mm256_or_si256(
        _mm256_subs_epu8(values, fifty_one),
        _mm256_and_si256(_mm256_cmpgt_epi8(twenty_six, values), thirteen));
    const __m256i chars =
        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, classes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

// 32 characters per step, as the SSE2 path does for 16.
ZR_TARGET_AVX2 size_t DecodeGroupsByAvx2(const uint8_t* t, size_t left,
                                         uint8_t* o) {
  const __m256i upper_bias = _mm256_set1_epi8(128 - 'A');
  const __m256i lower_bias = _mm256_set1_epi8(128 - 'a');
  const __m256i digit_bias = _mm256_set1_epi8(128 - '0');
  const __m256i letter_limit = _mm256_set1_epi8(-127 + 25);
  const __m256i digit_limit = _mm256_set1_epi8(-127 + 9);
  const __m256i plus = _mm256_set1_epi8('+');
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i base = _mm256_set1_epi8(-65);
  const __m256i lower_fix = _mm256_set1_epi8(-6);
  const __m256i digit_fix = _mm256_set1_epi8(69);
  const __m256i plus_fix = _mm256_set1_epi8(84);
  const __m256i slash_fix = _mm256_set1_epi8(81);
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i merge_pairs = _mm256_set1_epi32(0x00011000);
  // The three bytes of each group's 24 bits, most significant first, at the
  // start of each lane.
  const __m256i gather =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t groups = 0;
  while (left >= 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    const __m256i upper =
        _mm256_cmpgt_epi8(letter_limit, _mm256_add_epi8(c, upper_bias));
    const __m256i lower =
        _mm256_cmpgt_epi8(letter_limit, _mm256_add_epi8(c, lower_bias));
    const __m256i digit =
        _mm256_cmpgt_epi8(digit_limit, _mm256_add_epi8(c, digit_bias));
    const __m256i is_plus = _mm256_cmpeq_epi8(c, plus);
    const __m256i is_slash = _mm256_cmpeq_epi8(c, slash);
    const __m256i valid = _mm256_or_si256(
        _mm256_or_si256(upper, lower),
        _mm256_or_si256(_mm256_or_si256(digit, is_plus), is_slash));
    if (_mm256_movemask_epi8(valid) != -1) break;
    const __m256i fix =
        _mm256_add_epi8(_mm256_add_epi8(_mm256_and_si256(lower, lower_fix),
                                        _mm256_and_si256(digit, digit_fix)),
                        _mm256_add_epi8(_mm256_and_si256(is_plus, plus_fix),
                                        _mm256_and_si256(is_slash, slash_fix)));
    const __m256i v = _mm256_add_epi8(_mm256_add_epi8(c, base), fix);
    const __m256i pairs =
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(v, low_bytes), 6),
                        _mm256_srli_epi16(v, 8));
    const __m256i bits = _mm256_madd_epi16(pairs, merge_pairs);
    const __m256i bytes = _mm256_shuffle_epi8(bits, gather);
    const __m128i first = _mm256_castsi256_si128(bytes);
    const __m128i second = _mm256_extracti128_si256(bytes, 1);
    // The first lane's four spare bytes are overwritten by the second's
    // twelve, which are stored exactly.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), second);
    const uint32_t tail =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(second, 8)));
    std::memcpy(o + 20, &tail, 4);
    t += 32;
    o += 24;
    left -= 32;
    groups += 8;
  }
  return groups;
}
#else
bool HasAvx2() { return false; }
size_t EncodeBlocksByAvx2(const uint8_t*, size_t, char*) { return 0; }
size_t DecodeGroupsByAvx2(const uint8_t*, size_t, uint8_t*) { return 0; }
#endif

size_t DecodeFastGroups(const uint8_t* t, size_t left, uint8_t* o) {
  size_t groups = 0;
  if (HasAvx2()) {
    groups = DecodeGroupsByAvx2(t, left, o);
    t += 4 * groups;
    left -= 4 * groups;
    o += 3 * groups;
  }
#if ZR_BASE64_SSE2
  const size_t wide = DecodeGroupsByVector(t, left, o);
  groups += wide;
  t += 4 * wide;
  left -= 4 * wide;
  o += 3 * wide;
#endif
  return groups + DecodeGroupsByTable(t, left, o);
}

void EncodeByTables(const uint8_t* s, size_t n, char* o) {
  size_t i = 0;
  // Twelve bytes per step, read as two big-endian words of which two bytes
  // each are spare, so the loop stops while fourteen bytes remain.
  for (; i + 14 <= n; i += 12, o += 16) {
    const uint64_t x = LoadBigEndian64(s + i);
    const uint64_t y = LoadBigEndian64(s + i + 6);
    PutPair(o, x >> 52);
    PutPair(o + 2, x >> 40);
    PutPair(o + 4, x >> 28);
    PutPair(o + 6, x >> 16);
    PutPair(o + 8, y >> 52);
    PutPair(o + 10, y >> 40);
    PutPair(o + 12, y >> 28);
    PutPair(o + 14, y >> 16);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t x =
        uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
    PutPair(o, x >> 12);
    PutPair(o + 2, x);
  }
  if (n - i == 1) {
    o[0] = kAlphabet[s[i] >> 2];
    o[1] = kAlphabet[(s[i] & 3) << 4];
    o[2] = kPad;
    o[3] = kPad;
  } else if (n - i == 2) {
    o[0] = kAlphabet[s[i] >> 2];
    o[1] = kAlphabet[(s[i] & 3) << 4 | s[i + 1] >> 4];
    o[2] = kAlphabet[(s[i + 1] & 15) << 2];
    o[3] = kPad;
  }
}

void EncodeText(const uint8_t* s, size_t n, char* o) {
  // The vector path takes whole blocks of 24 bytes; the tables the rest.
  const size_t done = HasAvx2() ? EncodeBlocksByAvx2(s, n, o) : 0;
  EncodeByTables(s + done, n - done, o + done / 3 * 4);
}

}  // namespace codec_internal

char* EncodeBase64(const DataBuffer* record) {
  if (record == nullptr || record->bytes == nullptr || record->length <= 0) {
    return nullptr;
  }
  const size_t n = static_cast<size_t>(record->length);
  const uint64_t text_length = 4 * ((uint64_t{n} + 2) / 3);
  // A text larger than the largest block (only on 32-bit targets, for
  // inputs above about 1.5 GiB) gives nothing: its size would wrap.
  if (text_length + 1 > kMaxBlock) return nullptr;
  char* text =
      static_cast<char*>(platform::Alloc(static_cast<size_t>(text_length) + 1));
  if (text == nullptr) return nullptr;

  // One pass over the whole input: cutting it into slices of 48 bytes
  // (a multiple of 3) would give the same text.
  codec_internal::EncodeText(record->bytes, n, text);
  // The terminator is already there: the block is zero-filled.
  return text;
}

int DecodeBase64Text(const char* text, DataBuffer* out) {
  if (text == nullptr || out == nullptr) return -1;
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  const size_t n = std::strlen(text);
  // The kept characters m are at most n, and the text and its terminator
  // are in memory, so m + 1 <= n + 1 cannot overflow; checked all the same.
  if (n >= kMaxBlock) return -1;
  // Room for m + 1 bytes whatever m turns out to be. The common text (the
  // library's own, without blanks or armour) keeps every character, so this
  // block is the result and nothing is copied.
  auto* bytes = static_cast<uint8_t*>(platform::Alloc(n + 1));
  if (bytes == nullptr) return -1;

  // One walk validates, filters and decodes: the result is the same as
  // validating the whole text first, since a refused byte anywhere fails
  // the call and releases what was decoded.
  size_t i = 0;      // position in the text
  size_t kept = 0;   // m: alphabet characters and "=" kept so far
  size_t pads = 0;   // e: "=" among them
  size_t o = 0;      // bytes written: 3 for each complete group
  uint32_t acc = 0;  // values of the current group's characters
  int in_group = 0;  // how many characters the current group has
  while (i < n) {
    if (in_group == 0) {
      const size_t groups =
          codec_internal::DecodeFastGroups(t + i, n - i, bytes + o);
      i += 4 * groups;
      kept += 4 * groups;
      o += 3 * groups;
      if (i == n) break;
    }
    const uint8_t c = t[i];
    const uint8_t cls = kClasses[c];
    if (cls <= kClassPad) {
      if (cls == kClassPad) ++pads;
      acc = acc << 6 | (cls == kClassPad ? 0 : cls);
      ++kept;
      ++i;
      if (++in_group == 4) {
        bytes[o] = static_cast<uint8_t>(acc >> 16);
        bytes[o + 1] = static_cast<uint8_t>(acc >> 8);
        bytes[o + 2] = static_cast<uint8_t>(acc);
        o += 3;
        acc = 0;
        in_group = 0;
      }
    } else if (cls == kClassDropped) {
      // Every boundary line starts with a hyphen-minus, so only there can
      // one stand; other dropped bytes go one at a time.
      const size_t line = c == '-' ? BoundaryLineAt(t + i, n - i) : 0;
      i += line != 0 ? line : 1;
    } else {
      platform::Free(bytes);
      return -1;
    }
  }

  // Every "=" shortens the result, wherever it stands.
  const uint64_t full = 3 * uint64_t{kept / 4};
  // More "=" than three per complete group would give a negative length;
  // the text is refused so that no caller sees one.
  if (pads > full) {
    platform::Free(bytes);
    return -1;
  }
  const uint64_t length = full - pads;
  // A result longer than a 32-bit length (texts above 2.8 GB, only possible
  // on 64-bit targets) is refused: the caller's length would wrap.
  if (length > INT32_MAX) {
    platform::Free(bytes);
    return -1;
  }
  if (kept < n) {
    // Bytes were dropped: hand out a block of exactly m + 1 bytes.
    auto* exact = static_cast<uint8_t*>(platform::Alloc(kept + 1));
    if (exact == nullptr) {
      platform::Free(bytes);
      return -1;
    }
    CopyBytes(exact, bytes, o);
    platform::Free(bytes);
    bytes = exact;
  }
  out->length = static_cast<int32_t>(length);
  out->bytes = bytes;
  return 0;
}

}  // namespace zaridere
