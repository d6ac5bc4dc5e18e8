// SPDX-License-Identifier: MIT
// A digest of a byte string, for names that must be shortened without ever
// letting two different names meet: the SHA-256 function (FIPS 180-4).
#ifndef ZARIDERE_COMMON_DIGEST_H_
#define ZARIDERE_COMMON_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zaridere {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(const void* data, size_t size);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, size_t size);

// A name cut to at most `limit` bytes, for names in which every '%' starts a
// "%xx" escape (the host and lock-file mappings). A name that fits stays as
// it is; a longer one keeps as many of its first bytes as leave room for
// "%~" and the 64 digits of Sha256Hex of the whole name, never cutting
// inside an escape. No mapped name holds "%~", so a shortened name never
// equals one that was kept, and two shortened names are equal only when
// their digests are. `limit` must be at least 66.
std::string ShortenedName(const std::string& name, size_t limit);

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_DIGEST_H_
