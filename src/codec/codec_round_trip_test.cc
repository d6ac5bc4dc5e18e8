// SPDX-License-Identifier: MIT
// Items through the whole stored form: pack, encode, decode, unpack. And
// what every operation does when the heap runs out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/codec_reference.h"
#include "codec/packed_payload.h"
#include "common/platform.h"
#include "support/child.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace zaridere {
namespace {

using Bytes = std::vector<uint8_t>;

// Pack, encode, decode and unpack `item`, checking each stage against the
// reference implementation; answers the item that came back.
Bytes RoundTrip(const Bytes& item) {
  DataBuffer in{static_cast<int32_t>(item.size()),
                const_cast<uint8_t*>(item.data())};
  DataBuffer packed{};
  EXPECT_EQ(PackPayload(&in, &packed), 0);
  const Bytes container(packed.bytes, packed.bytes + packed.length);
  EXPECT_EQ(container, reference::Pack(item));

  char* text = EncodeBase64(&packed);
  platform::Free(packed.bytes);
  if (text == nullptr) {
    ADD_FAILURE() << "no text";
    return {};
  }
  EXPECT_EQ(std::string(text), reference::Encode(container));

  DataBuffer decoded{};
  EXPECT_EQ(DecodeBase64Text(text, &decoded), 0);
  platform::Free(text);
  EXPECT_EQ(Bytes(decoded.bytes, decoded.bytes + decoded.length), container);

  DataBuffer back{};
  EXPECT_EQ(UnpackPayload(&decoded, &back), 0);
  platform::Free(decoded.bytes);
  Bytes result(back.bytes, back.bytes + back.length);
  EXPECT_EQ(back.bytes[back.length], 0);
  platform::Free(back.bytes);
  return result;
}

TEST(CodecRoundTrip, RandomBuffers) {
  std::mt19937 rng(2024);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (size_t n : {255u, 256u, 1000u, 4095u, 4096u, 4097u, 65536u, 100003u}) {
    sizes.push_back(n);
  }
  for (size_t n : sizes) {
    Bytes item(n);
    for (auto& b : item) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(RoundTrip(item), item) << n;
  }
}

TEST(CodecRoundTrip, AdversarialBuffers) {
  std::vector<Bytes> items;
  Bytes alternating;
  for (int i = 0; i < 5000; ++i) {
    alternating.push_back(i % 2 ? 0xFF : static_cast<uint8_t>(i));
  }
  items.push_back(alternating);
  for (size_t n :
       {1u, 3u, 4u, 254u, 255u, 256u, 257u, 258u, 259u, 511u, 100000u}) {
    items.push_back(Bytes(n, 0xFF));
    items.push_back(Bytes(n, 0x00));
    Bytes tail(n, 0x41);
    tail.insert(tail.end(), {0xFF, 0xFF});
    items.push_back(tail);
  }
  // Text-like bytes and runs of every length up to 600.
  std::mt19937 rng(5);
  Bytes runs;
  for (size_t len = 1; len <= 600; len += 7) {
    runs.insert(runs.end(), len,
                static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng()));
  }
  items.push_back(runs);
  const char* words = "the quick brown fox jumps over the lazy dog  \n";
  Bytes text;
  while (text.size() < 20000) text.insert(text.end(), words, words + 46);
  items.push_back(text);
  // Containers look like packed data: pack the packed.
  items.push_back(reference::Pack(alternating));
  for (const Bytes& item : items) {
    SCOPED_TRACE(item.size());
    ASSERT_EQ(RoundTrip(item), item);
  }
}

// Heap exhaustion, for real: on POSIX a child lowers its address-space limit
// (which a sanitizer's shadow memory would not survive); on 32-bit Windows a
// block of 2 GiB cannot be had.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_CODEC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZR_CODEC_ASAN 1
#endif

#if !defined(_WIN32) && !defined(ZR_CODEC_ASAN)

size_t AddressSpaceBytes() {
  unsigned long pages = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * 4096;
}

// Answers 0 when every operation failed as it should, else the number of
// the first check that did not.
ZR_CHILD_ROLE(codec_out_of_memory) {
  constexpr size_t kMiB = 1 << 20;
  const Bytes big(32 * kMiB, 0x41);  // too large for any block now
  Bytes literals(12 * kMiB);         // one 12 MiB block still fits
  for (size_t i = 0; i < literals.size(); ++i) {
    literals[i] = static_cast<uint8_t>(i * 7 % 251);
  }
  std::string big_text(32 * kMiB, 'Q');
  std::string spaced_text(12 * kMiB, 'Q');
  spaced_text.back() = ' ';
  const Bytes huge = {0x43, 0x53, 0x30, 0x4C, 0x00, 0x00, 0x00, 0x04};

  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = AddressSpaceBytes() + 16 * kMiB;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 100;

  uint8_t sentinel = 0;
  // 1: the working buffer.
  DataBuffer in{static_cast<int32_t>(big.size()),
                const_cast<uint8_t*>(big.data())};
  DataBuffer out{9, &sentinel};
  if (PackPayload(&in, &out) != -1 || out.length != 0 || out.bytes) return 1;
  // 2: the working buffer fits, the result does not.
  in = {static_cast<int32_t>(literals.size()), literals.data()};
  out = {9, &sentinel};
  if (PackPayload(&in, &out) != -1 || out.length != 0 || out.bytes) return 2;
  // 3: the text.
  in = {static_cast<int32_t>(big.size()), const_cast<uint8_t*>(big.data())};
  if (EncodeBase64(&in) != nullptr) return 3;
  // 4: the decoding block; 5: the exact block after dropped bytes.
  out = {9, &sentinel};
  if (DecodeBase64Text(big_text.c_str(), &out) != -1) return 4;
  if (DecodeBase64Text(spaced_text.c_str(), &out) != -1) return 5;
  if (out.length != 9 || out.bytes != &sentinel) return 6;
  // 7: a result of 64 MiB declared by an 8-byte container.
  in = {8, const_cast<uint8_t*>(huge.data())};
  if (UnpackPayload(&in, &out) != -1) return 7;
  if (out.length != 9 || out.bytes != &sentinel) return 8;
  return 0;
}

TEST(CodecMemory, EveryOperationFailsCleanlyWhenTheHeapRunsOut) {
  test::Child child = test::Child::Start("codec_out_of_memory");
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(child.Wait(), 0);
}

#elif defined(_WIN32)

TEST(CodecMemory, UnpackingFailsCleanlyWhenTheResultCannotBeHad) {
  // 0x7FFFFFFF declared bytes and one more: beyond a 32-bit process.
  const Bytes container = {0x43, 0x53, 0x30, 0x4C, 0xFF, 0xFF, 0xFF, 0x7F};
  DataBuffer in{8, const_cast<uint8_t*>(container.data())};
  uint8_t sentinel = 0;
  DataBuffer out{9, &sentinel};
  EXPECT_EQ(UnpackPayload(&in, &out), -1);
  EXPECT_EQ(out.length, 9);
  EXPECT_EQ(out.bytes, &sentinel);
}

#endif

}  // namespace
}  // namespace zaridere
