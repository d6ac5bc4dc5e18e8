// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <fstream>
#include <sstream>

namespace zaridere::test {

Child Child::Start(const std::string& role,
                   const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--zr-role", role};
  all.insert(all.end(), args.begin(), args.end());
  Child c;
  // Nothing here reports a failed start; the caller asks valid() on the returned Child.
  c.process_.Start(process::SelfPath(), all);
  return c;
}

int Child::Wait(int timeout_ms) {
  // Callers pass unscaled limits: with a multiplier of 3, the default 60000 becomes 180000 ms.
  return process_.Wait(timeout_ms * TimeoutMultiplier());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a signed char from 0x80 up would give a negative index into kDigits; 0xff
  // gives 15 twice, so "ff".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi throws std::invalid_argument when a pair starts with no hex digit, such as "zz".
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace zaridere::test
