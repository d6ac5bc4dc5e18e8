// SPDX-License-Identifier: MIT
#include "codec/packed_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_reference.h"
#include "common/platform.h"

namespace zaridere {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Takes an unsigned number so that 0x80000000, a negative declared length, can be written too. The
// low byte comes first: 300 is 0x012C and gives 2C 01 00 00 after the magic.
Bytes HeaderL(uint32_t n) {
  return {0x43,
          0x53,
          0x30,
          0x4C,
          static_cast<uint8_t>(n),
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

// Packs `item` and checks the answer, the buffer's trailing zero byte and the
// size bound; answers the container.
Bytes PackChecked(const Bytes& item) {
  DataBuffer in{static_cast<int32_t>(item.size()),
                const_cast<uint8_t*>(item.data())};
  // Neither field is one a successful call may leave, so an answer of 0 with out unwritten shows
  // up in the checks below.
  DataBuffer out{-7, nullptr};
  EXPECT_EQ(PackPayload(&in, &out), 0);
  // EXPECT_EQ does not stop the function, so a null block has to be turned away here, before the
  // reads below go through it.
  if (out.bytes == nullptr) {
    ADD_FAILURE() << "no container";
    return {};
  }
  // Reading at index length stays inside the block, which is one byte longer than the container.
  EXPECT_EQ(out.bytes[out.length], 0) << "no zero byte after the container";
  EXPECT_LE(static_cast<uint64_t>(out.length),
            codec_internal::PackedSizeBound(item.data(),
                                            static_cast<int32_t>(item.size())));
  Bytes c(out.bytes, out.bytes + out.length);
  platform::Free(out.bytes);
  return c;
}

struct PackCase {
  const char* name;
  Bytes item;
  Bytes container;
};

TEST(PackPayload, WorkedExamples) {
  // A run of four or more equal bytes becomes FF FF, value, count; shorter runs stay literal. 0xFF
  // becomes a record at any run length, since a literal FF FF could be read as the start of a
  // record. One count byte holds at most 255, so 300 splits into 255 and 45 (0x2D). What is left
  // after a full record follows the same rule: 256 leaves one literal 0x41, 259 leaves a record of
  // 4.
  const PackCase cases[] = {
      {"abc", {0x61, 0x62, 0x63}, Cat({HeaderL(3), {0x61, 0x62, 0x63}})},
      {"mixed nine bytes",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x78, 0x79},
       Cat({HeaderL(9),
            {0xFF, 0xFF, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x02, 0x78, 0x79}})},
      {"single FF", {0xFF}, Cat({HeaderL(1), {0xFF, 0xFF, 0xFF, 0x01}})},
      {"three equal stay literal", Repeat(3, 0x41),
       Cat({HeaderL(3), Repeat(3, 0x41)})},
      {"four equal are a record", Repeat(4, 0x61),
       Cat({HeaderL(4), {0xFF, 0xFF, 0x61, 0x04}})},
      {"255 equal", Repeat(255, 0x41),
       Cat({HeaderL(255), {0xFF, 0xFF, 0x41, 0xFF}})},
      {"300 equal", Repeat(300, 0x41),
       Cat({{0x43, 0x53, 0x30, 0x4C, 0x2C, 0x01, 0x00, 0x00},
            {0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0x41, 0x2D}})},
      {"256 FF", Repeat(256, 0xFF),
       Cat({{0x43, 0x53, 0x30, 0x4C, 0x00, 0x01, 0x00, 0x00},
            {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}})},
      {"256 equal", Repeat(256, 0x41),
       Cat({HeaderL(256), {0xFF, 0xFF, 0x41, 0xFF}, {0x41}})},
      {"259 equal", Repeat(259, 0x41),
       Cat({HeaderL(259), {0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0x41, 0x04}})},
      {"empty", {}, {0x43, 0x53, 0x30, 0x4C, 0x00, 0x00, 0x00, 0x00}},
      {"FF pairs among literals",
       {0x01, 0xFF, 0x02, 0xFF, 0xFF, 0x03},
       Cat({HeaderL(6),
            {0x01, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0x02,
             0x03}})},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackChecked(c.item), c.container);
  }
}

TEST(PackPayload, NegativeLengthGivesBareHeaderThatUnpackingRefuses) {
  // The null address is accepted because the length is not positive; -1 goes into the header as FF
  // FF FF FF.
  DataBuffer in{-1, nullptr};
  DataBuffer out{};
  ASSERT_EQ(PackPayload(&in, &out), 0);
  ASSERT_EQ(out.length, 8);
  // Nine bytes are compared: the eight of the header and the zero byte that follows every
  // container.
  EXPECT_EQ(Bytes(out.bytes, out.bytes + 9),
            (Bytes{0x43, 0x53, 0x30, 0x4C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  // The 5 is there to be found again: a refused container must leave the receiving record as it
  // was.
  DataBuffer item{5, nullptr};
  EXPECT_EQ(UnpackPayload(&out, &item), -1);
  EXPECT_EQ(item.length, 5);
  platform::Free(out.bytes);

  // The bytes of a record with a negative length are never read.
  uint8_t poison = 0xAB;
  // -300 is 0xFFFFFED4, so the length bytes read D4 FE FF FF. out still holds the released address
  // at this point; packing overwrites it without using it.
  DataBuffer negative{-300, &poison};
  ASSERT_EQ(PackPayload(&negative, &out), 0);
  EXPECT_EQ(Bytes(out.bytes, out.bytes + 8),
            (Bytes{0x43, 0x53, 0x30, 0x4C, 0xD4, 0xFE, 0xFF, 0xFF}));
  platform::Free(out.bytes);
}

TEST(PackPayload, NullBytesWithPositiveLengthFailsAndClearsOut) {
  DataBuffer in{10, nullptr};
  uint8_t sentinel = 0;
  // out starts with a length and an address so that clearing can be seen. This differs from
  // UnpackPayload, which leaves out untouched when it gets a null bytes address.
  DataBuffer out{99, &sentinel};
  EXPECT_EQ(PackPayload(&in, &out), -1);
  EXPECT_EQ(out.length, 0);
  EXPECT_EQ(out.bytes, nullptr);
}

// Unpacks and checks the trailing zero byte; answers the answer and, on
// success, the item.
int UnpackChecked(const Bytes& container, Bytes* item) {
  DataBuffer in{static_cast<int32_t>(container.size()),
                const_cast<uint8_t*>(container.data())};
  uint8_t sentinel = 0;
  // The sentinel lets a failed call be checked for leaving both fields alone. It is a local
  // variable's address, so the failure path returns without calling Free.
  DataBuffer out{12345, &sentinel};
  const int answer = UnpackPayload(&in, &out);
  if (answer != 0) {
    EXPECT_EQ(out.length, 12345) << "out touched on failure";
    EXPECT_EQ(out.bytes, &sentinel) << "out touched on failure";
    return answer;
  }
  EXPECT_EQ(out.bytes[out.length], 0) << "no zero byte after the item";
  item->assign(out.bytes, out.bytes + out.length);
  platform::Free(out.bytes);
  return answer;
}

struct UnpackCase {
  const char* name;
  Bytes container;
  int answer;
  Bytes item;  // when answer is 0
};

TEST(UnpackPayload, WorkedExamplesAndFailures) {
  const Bytes big_three = {0x43, 0x53, 0x30, 0x42, 0x00, 0x00, 0x00, 0x03};
  // A record needs all four of its bytes: an FF FF with fewer than two bytes after it is taken as
  // literals, as in 41 FF FF 42. A count of 0 is valid and adds nothing, even when the result is
  // already full. Producing too little is accepted, as 61 and two 62 into a length of 5 leave two
  // zeros; producing one byte too many is refused.
  const UnpackCase cases[] = {
      {"abc", Cat({HeaderL(3), {0x61, 0x62, 0x63}}), 0, {0x61, 0x62, 0x63}},
      {"empty", HeaderL(0), 0, {}},
      {"big-endian marker, short body zero-filled",
       big_three,
       0,
       {0x00, 0x00, 0x00}},
      {"big-endian length and records",
       {0x43, 0x53, 0x30, 0x42, 0x00, 0x00, 0x01, 0x2C, 0xFF, 0xFF, 0x41, 0xFF,
        0xFF, 0xFF, 0x41, 0x2D},
       0,
       Repeat(300, 0x41)},
      {"lone FF at the end", Cat({HeaderL(2), {0x41, 0xFF}}), 0, {0x41, 0xFF}},
      {"FF FF with nothing after",
       Cat({HeaderL(2), {0xFF, 0xFF}}),
       0,
       {0xFF, 0xFF}},
      {"FF FF with one byte after",
       Cat({HeaderL(3), {0xFF, 0xFF, 0x41}}),
       0,
       {0xFF, 0xFF, 0x41}},
      {"FF then another byte",
       Cat({HeaderL(2), {0xFF, 0x41}}),
       0,
       {0xFF, 0x41}},
      {"FF FF two bytes before the end",
       Cat({HeaderL(4), {0x41, 0xFF, 0xFF, 0x42}}),
       0,
       {0x41, 0xFF, 0xFF, 0x42}},
      {"count 0 produces nothing",
       Cat({HeaderL(1), {0xFF, 0xFF, 0x41, 0x00}}),
       0,
       {0x00}},
      {"count 0 into a full result",
       Cat({HeaderL(1), {0x41, 0xFF, 0xFF, 0x42, 0x00}}),
       0,
       {0x41}},
      {"fewer than declared",
       Cat({HeaderL(5), {0x61, 0xFF, 0xFF, 0x62, 0x02}}),
       0,
       {0x61, 0x62, 0x62, 0x00, 0x00}},
      {"one literal over declared",
       Cat({HeaderL(2), {0x41, 0x42, 0x43}}),
       -1,
       {}},
      {"record over declared",
       Cat({HeaderL(3), {0xFF, 0xFF, 0x41, 0x04}}),
       -1,
       {}},
      {"literal FF over declared", Cat({HeaderL(1), {0x41, 0xFF}}), -1, {}},
      {"nothing declared, one byte", Cat({HeaderL(0), {0x00}}), -1, {}},
      {"7 bytes", {0x43, 0x53, 0x30, 0x4C, 0x00, 0x00, 0x00}, -1, {}},
      {"third byte 0x31",
       {0x43, 0x53, 0x31, 0x4C, 0x00, 0x00, 0x00, 0x00},
       -1,
       {}},
      {"fourth byte 0x6C",
       {0x43, 0x53, 0x30, 0x6C, 0x00, 0x00, 0x00, 0x00},
       -1,
       {}},
      {"first byte 0x63",
       {0x63, 0x53, 0x30, 0x4C, 0x00, 0x00, 0x00, 0x00},
       -1,
       {}},
      {"negative declared length", HeaderL(0x80000000u), -1, {}},
      {"negative big-endian length",
       {0x43, 0x53, 0x30, 0x42, 0xFF, 0xFF, 0xFF, 0xFE},
       -1,
       {}},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes item;
    // ASSERT_EQ ends the whole test at the first wrong answer, so later rows are not tried; the
    // trace names the row.
    ASSERT_EQ(UnpackChecked(c.container, &item), c.answer);
    if (c.answer == 0) {
      EXPECT_EQ(item, c.item);
    }
  }
}

// The same four length bytes declare 3 in the big-endian row of the table above; here they mean 3
// * 2^24. The empty body shows that a declared length is not refused for being far larger than the
// input.
TEST(UnpackPayload, LittleEndianMarkerReadsTheSameBytesAsALargeLength) {
  // 00 00 00 03 after 'L' declares 50,331,648 bytes, all zero here.
  const Bytes container = {0x43, 0x53, 0x30, 0x4C, 0x00, 0x00, 0x00, 0x03};
  Bytes item;
  ASSERT_EQ(UnpackChecked(container, &item), 0);
  ASSERT_EQ(item.size(), 50331648u);
  EXPECT_EQ(std::count(item.begin(), item.end(), 0), 50331648);
}

TEST(UnpackPayload, NullBytesAddressFails) {
  // A length of 8 gets past the minimum size, so the null address is what makes the call fail.
  DataBuffer in{8, nullptr};
  DataBuffer out{3, nullptr};
  EXPECT_EQ(UnpackPayload(&in, &out), -1);
  EXPECT_EQ(out.length, 3);
}

// The null-record table, the same for both operations.
TEST(CodecNullRecords, BothOperations) {
  using Operation = int (*)(const DataBuffer*, DataBuffer*);
  const Operation operations[] = {&PackPayload, &UnpackPayload};
  for (Operation op : operations) {
    EXPECT_EQ(op(nullptr, nullptr), -1);

    uint8_t sentinel = 0;
    DataBuffer out{42, &sentinel};
    // A null input counts as success and clears out, also for UnpackPayload, whose failures leave
    // out untouched.
    EXPECT_EQ(op(nullptr, &out), 0);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(out.bytes, nullptr);

    // in is not read: its bytes address would fault.
    DataBuffer in{64, reinterpret_cast<uint8_t*>(uintptr_t{16})};
    EXPECT_EQ(op(&in, nullptr), -1);
  }
}

// Adversarial inputs for the size bound: every container must stay within
// n + 4a + 112 (checked in PackChecked; a write past the working buffer
// would also stop the sanitizer build) and unpack to its input.
TEST(PackPayload, SizeBoundHoldsForAdversarialInputs) {
  std::vector<Bytes> inputs;
  // 0xFF alternating with other bytes, starting and ending either way.
  for (size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u, 12u, 255u, 1000u, 4097u}) {
    Bytes a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      // At i = 255 the cast itself gives 0xFF, so the longer inputs also hold a run of three at
      // 254 to 256.
      a[i] = i % 2 == 0 ? 0xFF : static_cast<uint8_t>(i);
      b[i] = i % 2 == 1 ? 0xFF : 0x00;
    }
    inputs.push_back(a);
    inputs.push_back(b);
  }
  // Short 0xFF runs of one to three between single other bytes.
  for (int run = 1; run <= 3; ++run) {
    Bytes x;
    for (int i = 0; i < 500; ++i) {
      x.insert(x.end(), static_cast<size_t>(run), 0xFF);
      x.push_back(0x41);
    }
    inputs.push_back(x);
    // Without its last byte the input ends in a run that the bound's count a leaves out, as no
    // other byte follows it. The run still costs four container bytes, which the constant 112 has
    // to cover.
    x.pop_back();
    inputs.push_back(x);  // ending in a short 0xFF run
  }
  // Runs just over 255 (and 510), of 0xFF and of another byte, alone, in
  // sequence and followed by another byte.
  for (size_t n : {253u, 254u, 255u, 256u, 257u, 258u, 259u, 510u, 511u, 512u,
                   513u, 765u, 766u}) {
    // The two values differ in what remains after full records: 256 times 0xFF ends in a four-byte
    // record with count 1, while 256 zeros end in one literal byte.
    for (uint8_t v : {uint8_t{0xFF}, uint8_t{0x00}}) {
      inputs.push_back(Repeat(n, v));
      inputs.push_back(Cat({Repeat(n, v), {0x41}}));
      inputs.push_back(Cat({{0x41}, Repeat(n, v)}));
      inputs.push_back(Cat({Repeat(n, v), {0x41}, Repeat(n, v), {0x42}}));
    }
  }
  // 0xFF runs of every short length at the very end, after runs and
  // after literals.
  for (size_t tail = 1; tail <= 6; ++tail) {
    // Tails of 1 to 6 cross the length from which other bytes become a record; 0xFF must give a
    // record on both sides of it.
    inputs.push_back(Cat({Repeat(300, 0x00), Repeat(tail, 0xFF)}));
    inputs.push_back(Cat({{0x01, 0x02, 0x03}, Repeat(tail, 0xFF)}));
    inputs.push_back(Cat({Repeat(256, 0xFF), {0x00}, Repeat(tail, 0xFF)}));
  }
  // Worst case for the bound: FF x 0xFF pairs, the densest growth.
  Bytes worst;
  for (int i = 0; i < 10000; ++i) worst.insert(worst.end(), {0xFF, 0x7F});
  inputs.push_back(worst);

  for (const Bytes& item : inputs) {
    SCOPED_TRACE(item.size());
    const Bytes c = PackChecked(item);
    // The reference fixes the exact bytes, and the unpacking below checks that they lead back to
    // the item; a round trip alone would accept any layout both sides agree on.
    EXPECT_EQ(c, reference::Pack(item));
    Bytes back;
    ASSERT_EQ(UnpackChecked(c, &back), 0);
    EXPECT_EQ(back, item);
  }
  // The densest growth is 5 container bytes for every pair.
  EXPECT_EQ(PackChecked(worst).size(), 8 + 5 * worst.size() / 2);
}

// Random inputs shaped to stress the word-at-a-time coding pass: every
// placement of runs of 1 to 5 bytes and of 0xFF around 8-byte windows.
// The working-buffer variant gives the same container and the same answers,
// null records and failures included.
TEST(PackPayload, InPlaceVariantGivesTheSameContainer) {
  // The fixed seed makes every run of the test see the same inputs, so a failing round can be
  // repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 699. An empty vector may have a null data address, which is accepted
    // with length 0.
    Bytes item(rng() % 700);
    for (auto& b : item)
      b = rng() % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 4);
    DataBuffer in{static_cast<int32_t>(item.size()), item.data()};
    DataBuffer work{};
    ASSERT_EQ(codec_internal::PackPayloadInPlace(&in, &work), 0);
    // Only the first length bytes are compared, because what follows the container in the working
    // buffer is unspecified.
    EXPECT_EQ(Bytes(work.bytes, work.bytes + work.length),
              reference::Pack(item));
    platform::Free(work.bytes);
  }
  DataBuffer out{5, nullptr};
  EXPECT_EQ(codec_internal::PackPayloadInPlace(nullptr, &out), 0);
  EXPECT_EQ(out.length, 0);
  // A positive length with null bytes must fail here as in PackPayload, and a null out must answer
  // -1 without being written.
  DataBuffer bad{4, nullptr};
  EXPECT_EQ(codec_internal::PackPayloadInPlace(&bad, &out), -1);
  EXPECT_EQ(codec_internal::PackPayloadInPlace(&bad, nullptr), -1);
}

TEST(PackPayload, MatchesReferenceOnRunsOfFewValues) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes item;
    const size_t target = rng() % 200;
    while (item.size() < target) {
      const uint32_t r = rng();
      // One draw supplies the value, the run length and the choice between short and long runs.
      // Lengths are 1 to 5, or 1 to 300 when r is divisible by 7. Neighbouring draws may pick the
      // same value, so their runs join into a longer one.
      const uint8_t v = r % 5 == 0 ? 0xFF : static_cast<uint8_t>(r >> 8) % 4;
      const size_t run = 1 + (r >> 16) % (r % 7 == 0 ? 300 : 5);
      // The last run is not cut to the target, so an item can reach 198 + 300 = 498 bytes.
      item.insert(item.end(), run, v);
    }
    SCOPED_TRACE(round);
    // Stops at the first mismatch; the traced round number, with the fixed seed, identifies the
    // input.
    ASSERT_EQ(PackChecked(item), reference::Pack(item));
  }
}

}  // namespace
}  // namespace zaridere
