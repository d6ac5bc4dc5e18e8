// SPDX-License-Identifier: MIT
#include "codec/base64.h"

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

std::string EncodeChecked(const Bytes& bytes) {
  DataBuffer record{static_cast<int32_t>(bytes.size()),
                    const_cast<uint8_t*>(bytes.data())};
  char* text = EncodeBase64(&record);
  if (text == nullptr) {
    ADD_FAILURE() << "no text";
    return "";
  }
  std::string s(text);
  platform::Free(text);
  return s;
}

struct Decoding {
  int answer = -1;
  int32_t length = 0;
  Bytes bytes;  // the whole block: kept characters + 1 bytes
};

// Decodes and, on success, copies the whole block the decoder handed out,
// which must be exactly as large as the text's kept characters plus one.
Decoding DecodeChecked(const std::string& text) {
  Decoding d;
  uint8_t sentinel = 0;
  DataBuffer out{777, &sentinel};
  d.answer = DecodeBase64Text(text.c_str(), &out);
  if (d.answer != 0) {
    EXPECT_EQ(out.length, 777) << "out touched on failure";
    EXPECT_EQ(out.bytes, &sentinel) << "out touched on failure";
    return d;
  }
  d.length = out.length;
  auto expected = reference::Decode(text);
  EXPECT_TRUE(expected.has_value()) << "the reference refuses " << text;
  if (expected) {
    // Read exactly the block's m + 1 bytes (the sanitizer build would stop
    // on a smaller block): the groups' bytes, then zeros.
    d.bytes.assign(out.bytes, out.bytes + expected->kept + 1);
    Bytes want = expected->groups;
    want.resize(expected->kept + 1, 0);
    EXPECT_EQ(d.bytes, want) << text;
    EXPECT_EQ(d.length, expected->length) << text;
  }
  platform::Free(out.bytes);
  return d;
}

// The decoded item: the first `length` bytes.
Bytes Item(const Decoding& d) {
  return Bytes(d.bytes.begin(), d.bytes.begin() + d.length);
}

Bytes FromText(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s),
               reinterpret_cast<const uint8_t*>(s) + std::strlen(s));
}

TEST(EncodeBase64, WorkedExamples) {
  const Bytes container = {0x43, 0x53, 0x30, 0x4C, 0x03, 0x00,
                           0x00, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(EncodeChecked(container), "Q1MwTAMAAABhYmM=");
  EXPECT_EQ(EncodeChecked(FromText("abc")), "YWJj");
  EXPECT_EQ(EncodeChecked({0x00}), "AA==");
  EXPECT_EQ(EncodeChecked({0x00, 0x00}), "AAA=");
  EXPECT_EQ(EncodeChecked({0xFF, 0xFF, 0xFF}), "////");
  EXPECT_EQ(EncodeChecked({0xFB, 0xEF, 0xBE}), "++++");
  EXPECT_EQ(EncodeChecked(FromText("foobar")), "Zm9vYmFy");
  EXPECT_EQ(EncodeChecked(FromText("fooba")), "Zm9vYmE=");
  EXPECT_EQ(EncodeChecked(FromText("foob")), "Zm9vYg==");
}

TEST(EncodeBase64, HundredBytesGiveOneLineOf136Characters) {
  Bytes bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  const std::string text = EncodeChecked(bytes);
  EXPECT_EQ(text.size(), 136u);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
  EXPECT_EQ(text, reference::Encode(bytes));
}

TEST(EncodeBase64, MatchesReferenceAtEveryLengthUpTo300) {
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 300; ++n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(EncodeChecked(bytes), reference::Encode(bytes)) << n;
  }
}

// The vector path (where the processor has one) and the tables give the same
// text at every length and alignment, byte values at both ends included.
TEST(EncodeBase64, VectorPathAgreesWithTheTables) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = rng() % 200;
    const size_t shift = rng() % 32;
    std::vector<uint8_t> storage(shift + n + 1);
    for (auto& b : storage) {
      const uint32_t r = rng();
      b = r % 4 == 0 ? 0xFF : r % 4 == 1 ? 0x00 : static_cast<uint8_t>(r >> 8);
    }
    const uint8_t* s = storage.data() + shift;
    const size_t chars = (n + 2) / 3 * 4;
    std::string fast(chars + 1, '#'), table(chars + 1, '#');
    codec_internal::EncodeText(s, n, fast.data());
    codec_internal::EncodeByTables(s, n, table.data());
    ASSERT_EQ(fast, table) << n << " bytes at " << shift;
    ASSERT_EQ(fast.back(), '#');
  }
}

TEST(EncodeBase64, GivesNothingForNoBytes) {
  uint8_t byte = 0x41;
  DataBuffer empty{0, &byte};
  DataBuffer negative{-3, &byte};
  DataBuffer no_bytes{3, nullptr};
  EXPECT_EQ(EncodeBase64(nullptr), nullptr);
  EXPECT_EQ(EncodeBase64(&empty), nullptr);
  EXPECT_EQ(EncodeBase64(&negative), nullptr);
  EXPECT_EQ(EncodeBase64(&no_bytes), nullptr);
}

struct DecodeCase {
  const char* name;
  const char* text;
  int32_t length;
  Bytes item;
};

TEST(DecodeBase64Text, WorkedExamples) {
  const Bytes container = {0x43, 0x53, 0x30, 0x4C, 0x03, 0x00,
                           0x00, 0x00, 0x61, 0x62, 0x63};
  const DecodeCase cases[] = {
      {"container", "Q1MwTAMAAABhYmM=", 11, container},
      {"blanks and CR LF", "Q1Mw TA\r\nMAAA BhYmM=", 11, container},
      {"abc", "YWJj", 3, FromText("abc")},
      {"one zero byte", "AA==", 1, {0x00}},
      {"two zero bytes", "AAA=", 2, {0x00, 0x00}},
      {"hyphen dropped", "QU-JD", 3, {0x41, 0x42, 0x43}},
      {"hyphens dropped everywhere", "-Q-U-J-D-", 3, {0x41, 0x42, 0x43}},
      {"pad in the middle", "QQ==QUJD", 4, {0x41, 0x00, 0x00, 0x41}},
      {"pad in a trailing group", "QUJDRA=", 2, {0x41, 0x42}},
      {"trailing group gives nothing", "QUJDRA", 3, {0x41, 0x42, 0x43}},
      {"pads only shorten to zero", "QQ===", 0, {}},
      {"empty", "", 0, {}},
      {"only dropped bytes", " \r\n--- \n", 0, {}},
      {"only a boundary line", "-----END CERTIFICATE-----", 0, {}},
      {"long fast run then pad", "QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUI=", 26,
       FromText("ABCABCABCABCABCABCABCABCAB")},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoding d = DecodeChecked(c.text);
    ASSERT_EQ(d.answer, 0);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(Item(d), c.item);
  }
}

TEST(DecodeBase64Text, GroupBytesStayInTheBlockPastTheLength) {
  // QUJDRA=: the group QUJD gives 41 42 43; the length is 2 and the block
  // has 7 + 1 bytes.
  const Decoding d = DecodeChecked("QUJDRA=");
  ASSERT_EQ(d.answer, 0);
  EXPECT_EQ(d.bytes, (Bytes{0x41, 0x42, 0x43, 0, 0, 0, 0, 0}));
}

TEST(DecodeBase64Text, RefusesMorePadsThanBytes) {
  // A text whose decoded length would be negative is refused.
  for (const char* text : {"====", "QQ=======", "=", "QUJD=======", "A===="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeChecked(text).answer, -1);
  }
}

TEST(DecodeBase64Text, RefusesAnyByteOutsideTheAcceptedSet) {
  std::string refused;
  for (int c = 1; c < 256; ++c) {
    const bool accepted = std::strchr(reference::Alphabet(), c) != nullptr ||
                          c == '=' || c == '-' || c == ' ' || c == '\n' ||
                          c == '\r';
    if (!accepted) refused += static_cast<char>(c);
  }
  // 255 byte values, 69 accepted.
  ASSERT_EQ(refused.size(), 255u - 69u);
  const std::string valid(400, 'Q');
  for (char bad : refused) {
    SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(bad)));
    // At the start, inside a group, at the end, and far into a text the
    // fast path would otherwise take whole.
    for (size_t at : {size_t{0}, size_t{2}, size_t{4}, size_t{399}, size_t{400},
                      size_t{203}}) {
      std::string text = valid;
      text.insert(at, 1, bad);
      ASSERT_EQ(DecodeChecked(text).answer, -1) << at;
    }
  }
  for (const char* text :
       {"QUJD*", "QU.JD", "QUJD:", "QU\tJD", "QU_JD", "QUJD\x80", "QU\xff"}) {
    EXPECT_EQ(DecodeChecked(text).answer, -1) << text;
  }
}

// A real certificate (P-256, self-signed), 392 bytes of DER.
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASugAwIBAgIUKyxCHhzdMuQt5Xuk9BE2vVqebfgwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNemFyaWRlcmUgdGVzdDAeFw0yNjEyMjIxODM1MDVaFw0zNjEy\n"
    "MTkxODM1MDVaMBgxFjAUBgNVBAMMDXphcmlkZXJlIHRlc3QwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAS5Ut0p1qS7usRMQHqdSa3TBuA9JyVfKBhcJyZosr+Kkbwf\n"
    "2wfiNt1sOmOVesq+b12ls3ak0015D5cj/Oh0khdZo1MwUTAdBgNVHQ4EFgQU5rXq\n"
    "ihd4lw+7lfcFLyCmbcSpGn0wHwYDVR0jBBgwFoAU5rXqihd4lw+7lfcFLyCmbcSp\n"
    "Gn0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB1dA+8TnZOkNTU\n"
    "8QkFfYsx6g+vwRXj5/FdEJpKGyobyQIgHQr3nypsNNPn/WkllPf5SDt4MpCZhNEo\n"
    "GMeTLJ4YVlE=\n"
    "-----END CERTIFICATE-----\n";

std::string CertificateBody() {
  std::string body;
  const std::string all = kCertificate;
  const size_t start = all.find('\n') + 1;
  const size_t end = all.find("-----END");
  for (size_t i = start; i < end; ++i) {
    if (all[i] != '\n') body += all[i];
  }
  return body;
}

TEST(DecodeBase64Text, ArmouredCertificateGivesItsBodyAlone) {
  const Decoding d = DecodeChecked(kCertificate);
  ASSERT_EQ(d.answer, 0);
  ASSERT_EQ(d.length, 392);
  const Bytes der = Item(d);
  // A DER SEQUENCE of 388 content bytes: no boundary-line letter leaked in.
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 4),
            (Bytes{0x30, 0x82, 0x01, 0x84}));
  EXPECT_EQ(der, Item(DecodeChecked(CertificateBody())));

  // The same with CR LF line ends and the other two labels.
  std::string crlf;
  for (char c : std::string(kCertificate)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(Item(DecodeChecked(crlf)), der);
  for (const char* label : {"X509 CERTIFICATE", "RSA PRIVATE KEY"}) {
    const std::string text = std::string("-----BEGIN ") + label + "-----\n" +
                             CertificateBody() + "\n-----END " + label +
                             "-----\n";
    EXPECT_EQ(Item(DecodeChecked(text)), der) << label;
  }
}

TEST(DecodeBase64Text, OtherArmourLeavesItsLettersInTheData) {
  // The letters of lines that are not listed exactly stay in the data.
  struct Variant {
    const char* text;
    const char* kept;
  };
  const Variant variants[] = {
      {"-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n",
       "BEGINPUBLICKEYQUJDENDPUBLICKEY"},
      {"-----begin certificate-----QUJD", "begincertificateQUJD"},
      {"-----BEGIN  CERTIFICATE-----QUJD", "BEGINCERTIFICATEQUJD"},
      {"-----BEGIN CERTIFICATE----\nQUJD", "BEGINCERTIFICATEQUJD"},
      {"QUJD-----END CERTIFICATE----", "QUJDENDCERTIFICATE"},
      {"QUJD-----END X509 CERT", "QUJDENDX509CERT"},
      // Extra hyphens in front are dropped until the line matches.
      {"-------BEGIN CERTIFICATE-----QUJD", "QUJD"},
      {"QUJD--------END RSA PRIVATE KEY-----", "QUJD"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.text);
    const Decoding got = DecodeChecked(v.text);
    const Decoding plain = DecodeChecked(v.kept);
    ASSERT_EQ(got.answer, 0);
    EXPECT_EQ(got.length, plain.length);
    EXPECT_EQ(Item(got), Item(plain));
  }
}

TEST(DecodeBase64Text, RefusesArmourWithHeaderLines) {
  const char* text =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n"
      "\n"
      "QUJDQUJD\n"
      "-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(DecodeChecked(text).answer, -1);
}

TEST(DecodeBase64Text, NullTextOrOutFails) {
  DataBuffer out{5, nullptr};
  EXPECT_EQ(DecodeBase64Text(nullptr, &out), -1);
  EXPECT_EQ(out.length, 5);
  EXPECT_EQ(DecodeBase64Text("QUJD", nullptr), -1);
}

// Texts mixing every kind of accepted character, boundary lines whole,
// damaged and cut short, pads anywhere: the one-pass decoder must give what
// validating, filtering and decoding in turn gives.
TEST(DecodeBase64Text, MatchesReferenceOnMixedTexts) {
  const char* pieces[] = {
      "QUJD",
      "Zm9v",
      "A",
      "=",
      "==",
      " ",
      "\r\n",
      "\n",
      "-",
      "-----BEGIN CERTIFICATE-----",
      "-----END CERTIFICATE-----",
      "-----BEGIN X509 CERTIFICATE-----",
      "-----END X509 CERTIFICATE-----",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----",
      "-----BEGIN CERT",
      "-----END RSA PRIVATE KEY----",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
      "0123456789+/"};
  std::mt19937 rng(99);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    const auto expected = reference::Decode(text);
    const Decoding got = DecodeChecked(text);  // compares with the reference
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(got.answer, expected->length < 0 ? -1 : 0);
  }
}

// The decoder's fast paths (AVX2 and SSE2 where the processor has them,
// tables everywhere) decode the same groups and stop at the same place as the
// tables alone, at every alignment and wherever a character ends the run.
TEST(DecodeBase64Text, FastPathsAgreeWithTheTables) {
  std::mt19937 rng(31);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = rng() % 300;
    std::string text;
    for (size_t i = 0; i < n; ++i) text += reference::Alphabet()[rng() % 64];
    if (n > 0 && rng() % 2 == 0) {
      // A character that stops both paths: "=", a dropped or a refused one.
      const char stoppers[] = {'=', ' ', '-', '\n', '*', '\x80', '\xFF'};
      text[rng() % n] = stoppers[rng() % std::size(stoppers)];
    }
    const size_t shift = rng() % 16;
    std::vector<uint8_t> storage(shift + n + 1, 0);
    std::copy(text.begin(), text.end(), storage.begin() + shift);
    const uint8_t* t = storage.data() + shift;
    std::vector<uint8_t> fast(n + 3, 0xAA), table(n + 3, 0xAA);
    const size_t g_fast = codec_internal::DecodeFastGroups(t, n, fast.data());
    const size_t g_table =
        codec_internal::DecodeGroupsByTable(t, n, table.data());
    SCOPED_TRACE(text);
    ASSERT_EQ(g_fast, g_table);
    ASSERT_TRUE(
        std::equal(fast.begin(), fast.begin() + 3 * g_fast, table.begin()));
    // Both stop at the first group holding a character outside the
    // alphabet, or where fewer than four remain.
    size_t expect = 0;
    while (
        4 * expect + 4 <= n &&
        text.substr(4 * expect, 4).find_first_not_of(reference::Alphabet()) ==
            std::string::npos) {
      ++expect;
    }
    ASSERT_EQ(g_table, expect);
    const auto decoded = reference::Decode(text.substr(0, 4 * expect));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(std::equal(decoded->groups.begin(), decoded->groups.end(),
                           table.begin()));
  }
}

}  // namespace
}  // namespace zaridere
