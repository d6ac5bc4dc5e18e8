// SPDX-License-Identifier: MIT
// A record bound through the public calls, for tests that drive the library
// as a user's program does. Unbinding on destruction gives the link back.
#ifndef ZARIDERE_TESTS_SUPPORT_BOUND_H_
#define ZARIDERE_TESTS_SUPPORT_BOUND_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "zaridere/zaridere.h"

namespace zaridere::test {

struct Bound {
  SmHandle h{};
  explicit Bound(const std::string& host, const char* service = "svc") {
    ov_sm_tcp_create(&h, host.c_str(), service);
  }
  ~Bound() { ov_sm_tcp_delete(&h); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  uint32_t Put(const std::string& name, const std::string& bytes) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name.c_str());
    DataBuffer in{
        static_cast<int32_t>(bytes.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
    ov_sm_tcp_putdata(&h, &in);
    return h.status;
  }

  // "<status>". Built by appending: g++ 12 at -O3 warns (-Wrestrict) about
  // the inlined "<" + text + ">".
  static std::string Bracketed(uint32_t status) {
    return std::string("<").append(std::to_string(status)).append(">");
  }

  // The item's bytes, or "<status>" when nothing was delivered. A failed
  // get must leave the buffer empty, and a delivered one must end in a
  // zero byte; either fault shows in the answer.
  std::string Get(const std::string& name) {
    std::snprintf(h.item_name, sizeof h.item_name, "%s", name.c_str());
    DataBuffer out{-1, nullptr};
    ov_sm_tcp_getdata(&h, &out);
    if (h.status != SM_OK) {
      if (out.length != 0 || out.bytes != nullptr) return "<out not cleared>";
      return Bracketed(h.status);
    }
    std::string bytes(reinterpret_cast<char*>(out.bytes),
                      static_cast<size_t>(out.length));
    if (out.bytes[out.length] != 0) bytes += "<no zero byte>";
    ov_sm_MemFree(out.bytes);
    return bytes;
  }
};

// What Get answers for an item that is not there.
inline std::string NoData() { return Bound::Bracketed(SM_NO_DATA); }

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_BOUND_H_
