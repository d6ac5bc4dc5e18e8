// SPDX-License-Identifier: MIT
// For tests and fuzzers only: plain byte-at-a-time implementations of the
// container and the base64 text, written from their description rather than
// from the fast code, so that the word-at-a-time paths can be checked
// against them. Not compiled into the library.
#ifndef ZARIDERE_CODEC_CODEC_REFERENCE_H_
#define ZARIDERE_CODEC_CODEC_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zaridere::reference {

using Bytes = std::vector<uint8_t>;

// The container of `item` (a little-endian writer).
inline Bytes Pack(const Bytes& item) {
  const uint32_t n = static_cast<uint32_t>(item.size());
  Bytes c = {0x43,
             0x53,
             0x30,
             0x4C,
             static_cast<uint8_t>(n),
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 24)};
  size_t p = 0;
  while (p < item.size()) {
    const uint8_t v = item[p];
    size_t k = 1;
    while (p + k < item.size() && item[p + k] == v && k < 255) ++k;
    if (k > 3 || v == 0xFF) {
      c.insert(c.end(), {0xFF, 0xFF, v, static_cast<uint8_t>(k)});
    } else {
      c.insert(c.end(), k, v);
    }
    p += k;
  }
  return c;
}

// The item of a container; nothing when it is refused.
inline std::optional<Bytes> Unpack(const uint8_t* c, size_t len) {
  if (len < 8 || c[0] != 0x43 || c[1] != 0x53 || c[2] != 0x30) {
    return std::nullopt;
  }
  uint32_t raw;
  if (c[3] == 0x4C) {
    raw = c[4] | c[5] << 8 | c[6] << 16 | uint32_t{c[7]} << 24;
  } else if (c[3] == 0x42) {
    raw = c[7] | c[6] << 8 | c[5] << 16 | uint32_t{c[4]} << 24;
  } else {
    return std::nullopt;
  }
  if (static_cast<int32_t>(raw) < 0) return std::nullopt;
  Bytes out;
  size_t p = 8;
  while (p < len) {
    if (c[p] == 0xFF && p + 1 < len && c[p + 1] == 0xFF && p + 3 < len) {
      for (int i = 0; i < c[p + 3]; ++i) {
        if (out.size() == raw) return std::nullopt;
        out.push_back(c[p + 2]);
      }
      p += 4;
    } else {
      if (out.size() == raw) return std::nullopt;
      out.push_back(c[p]);
      p += 1;
    }
  }
  out.resize(raw, 0);
  return out;
}

inline const char* Alphabet() {
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The text of `bytes`, in slices of 48 bytes.
inline std::string Encode(const Bytes& bytes) {
  std::string text;
  for (size_t slice = 0; slice < bytes.size(); slice += 48) {
    const size_t end = slice + 48 < bytes.size() ? slice + 48 : bytes.size();
    for (size_t i = slice; i < end; i += 3) {
      const size_t left = end - i;
      const uint32_t b0 = bytes[i];
      const uint32_t b1 = left > 1 ? bytes[i + 1] : 0;
      const uint32_t b2 = left > 2 ? bytes[i + 2] : 0;
      text += Alphabet()[b0 >> 2];
      text += Alphabet()[((b0 & 3) << 4) | (b1 >> 4)];
      text += left > 1 ? Alphabet()[((b1 & 15) << 2) | (b2 >> 6)] : '=';
      text += left > 2 ? Alphabet()[b2 & 63] : '=';
    }
  }
  return text;
}

struct Decoded {
  int64_t length;  // may be negative
  Bytes groups;    // the bytes of every complete group
  size_t kept;     // m
};

// Validation, then filtering, then decoding; nothing when a byte is refused.
inline std::optional<Decoded> Decode(const std::string& text) {
  const std::string accepted = std::string(Alphabet()) + "=- \n\r";
  for (char ch : text) {
    if (ch == '\0' || accepted.find(ch) == std::string::npos) {
      return std::nullopt;
    }
  }
  static const char* const kLines[] = {
      "-----BEGIN CERTIFICATE-----",      "-----END CERTIFICATE-----",
      "-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----",
      "-----BEGIN RSA PRIVATE KEY-----",  "-----END RSA PRIVATE KEY-----"};
  std::string kept;
  size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (std::strchr(Alphabet(), ch) != nullptr || ch == '=') {
      kept += ch;
      ++i;
      continue;
    }
    size_t skip = 1;
    for (const char* line : kLines) {
      if (text.compare(i, std::strlen(line), line) == 0) {
        skip = std::strlen(line);
        break;
      }
    }
    i += skip;
  }
  Decoded d;
  d.kept = kept.size();
  int64_t pads = 0;
  for (char ch : kept) pads += ch == '=';
  d.length = 3 * static_cast<int64_t>(kept.size() / 4) - pads;
  for (size_t g = 0; g + 4 <= kept.size(); g += 4) {
    uint32_t v[4];
    for (int k = 0; k < 4; ++k) {
      const char ch = kept[g + k];
      v[k] =
          ch == '='
              ? 0
              : static_cast<uint32_t>(std::strchr(Alphabet(), ch) - Alphabet());
    }
    d.groups.push_back(static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)));
    d.groups.push_back(static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2)));
    d.groups.push_back(static_cast<uint8_t>(((v[2] & 3) << 6) | v[3]));
  }
  return d;
}

}  // namespace zaridere::reference

#endif  // ZARIDERE_CODEC_CODEC_REFERENCE_H_
