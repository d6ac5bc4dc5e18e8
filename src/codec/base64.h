// SPDX-License-Identifier: MIT
// Base64 text (RFC 4648 alphabet, "=" padding) for the stored form of an
// item. The encoder writes one line without breaks; the decoder also reads
// text that still carries blanks, line breaks and the boundary lines of
// armoured certificates and RSA private keys, but refuses a text with even
// one byte outside its accepted characters.
//
// No state: both calls are safe on any number of threads at once.
#ifndef ZARIDERE_CODEC_BASE64_H_
#define ZARIDERE_CODEC_BASE64_H_

#include <cstddef>
#include <cstdint>

#include "common/data_buffer.h"

namespace zaridere {

// The text of record's bytes: 4 * ceil(n / 3) characters and a terminator,
// in a new platform::Alloc'd block the caller releases with platform::Free.
// Null for a null record, a null bytes address, a length of 0 or below, a
// text too large to allocate, and exhausted memory.
char* EncodeBase64(const DataBuffer* record);

// Decodes text. Accepted characters are the 64 of the alphabet, "=", "-",
// blank, line feed and carriage return; the alphabet characters and "=" are
// kept (each "=" decodes as 0 and shortens the result by one wherever it
// stands), the others are dropped, and the six armour boundary lines
// ("-----BEGIN CERTIFICATE-----" and the like) are skipped whole. Complete
// groups of four kept characters give three bytes each; a trailing
// incomplete group gives none.
// Answers 0 with out holding the decoded length and a new platform::Alloc'd
// block of (kept characters + 1) zero-filled bytes that starts with the
// groups' bytes. Answers -1 with out untouched for a null text or out, a
// refused character, more "=" than three per complete group (a negative
// length), a result longer than a 32-bit length, and exhausted memory.
int DecodeBase64Text(const char* text, DataBuffer* out);

namespace codec_internal {
// The codec's inner paths, for tests and fuzzers.
//
// Encoding: EncodeText writes the 4 * ceil(n / 3) characters of s's n bytes
// at o (no terminator), by the AVX2 path where the processor has AVX2 and
// the tables for the rest; EncodeByTables does the same by the tables
// alone, on every target. Both give the same text.
void EncodeText(const uint8_t* s, size_t n, char* o);
void EncodeByTables(const uint8_t* s, size_t n, char* o);
//
// Decoding: each call decodes complete groups of four alphabet characters
// from t (with `left` characters to the end of the text) into o until a
// group holds another character ("=" included) or fewer than four
// characters remain, and answers the number of groups. o needs room for 3
// bytes per group and 2 more, which may be overwritten.
// DecodeFastGroups is what the decoder calls: the AVX2 path where the
// processor has it, the SSE2 path on x86-64, then the table path, which
// also ends the text; DecodeGroupsByTable is the table path alone, on
// every target.
size_t DecodeFastGroups(const uint8_t* t, size_t left, uint8_t* o);
size_t DecodeGroupsByTable(const uint8_t* t, size_t left, uint8_t* o);
}  // namespace codec_internal

}  // namespace zaridere

#endif  // ZARIDERE_CODEC_BASE64_H_
