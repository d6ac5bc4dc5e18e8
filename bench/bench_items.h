// SPDX-License-Identifier: MIT
// What both item benchmarks (Linux and the Windows target) build on: random
// item bytes, the text the library stores for them, and a record bound
// through the public calls whose put and get are what a user's are.
#ifndef ZARIDERE_BENCH_BENCH_ITEMS_H_
#define ZARIDERE_BENCH_BENCH_ITEMS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "common/platform.h"
#include "zaridere/zaridere.h"

namespace zaridere::bench {

inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline DataBuffer BufferOf(const std::string& bytes) {
  return {static_cast<int32_t>(bytes.size()),
          reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
}

// The text the library stores for these bytes.
inline std::string StoredText(const std::string& bytes) {
  DataBuffer in = BufferOf(bytes);
  DataBuffer packed{};
  if (PackPayload(&in, &packed) != 0) std::abort();
  char* text = EncodeBase64(&packed);
  platform::Free(packed.bytes);
  if (text == nullptr) std::abort();
  std::string s = text;
  platform::Free(text);
  return s;
}

struct BoundRecord {
  SmHandle h{};
  BoundRecord(const std::string& host, const char* service) {
    ov_sm_tcp_create(&h, host.c_str(), service);
  }
  ~BoundRecord() { ov_sm_tcp_delete(&h); }
  BoundRecord(const BoundRecord&) = delete;
  BoundRecord& operator=(const BoundRecord&) = delete;

  void Put(const char* name, const std::string& bytes) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name);
    DataBuffer in = BufferOf(bytes);
    ov_sm_tcp_putdata(&h, &in);
  }
  // The delivered length; the bytes are handed out and freed as a user's
  // get would.
  int32_t Get(const char* name) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name);
    DataBuffer out{};
    ov_sm_tcp_getdata(&h, &out);
    ov_sm_MemFree(out.bytes);
    return out.length;
  }
};

}  // namespace zaridere::bench

#endif  // ZARIDERE_BENCH_BENCH_ITEMS_H_
