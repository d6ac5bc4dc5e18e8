// SPDX-License-Identifier: MIT
// A random profile text written twice: tidily (trimmed lines, CR LF) and
// messily (blanks around the lines, every kind of line end, blank lines),
// which every reader must read, and every writer edit, alike.
#ifndef ZARIDERE_TESTS_SUPPORT_TIDY_AND_MESSY_H_
#define ZARIDERE_TESTS_SUPPORT_TIDY_AND_MESSY_H_

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace zaridere::test {

struct TidyAndMessy {
  std::string tidy;
  std::string messy;
};

inline TidyAndMessy RandomTidyAndMessy(std::mt19937& rng) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return options.begin()[rng() % options.size()];
  };
  std::vector<std::string> lines;
  int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 5) {
      case 0:
        lines.push_back(std::string("[") + pick({"a", "B", "c", "", " a "}) +
                        "]");
        break;
      case 1:
        lines.push_back(pick({";c=1", "# hash", "noeq", "[t"}));
        break;
      default:
        lines.push_back(std::string(pick({"k", "K", "x", "k2", ""})) +
                        pick({"=", " = ", "=  "}) +
                        pick({"1", "two words", "\"q\"", ""}));
    }
  }
  TidyAndMessy out;
  // Tidy lines first, in half of the texts, so that the messy parts lie
  // beyond the first 64-byte block.
  for (int i = rng() % 2 ? 3 + static_cast<int>(rng() % 6) : 0; i > 0; --i) {
    out.tidy += "pad" + std::to_string(i) + "=some padding text here\r\n";
  }
  out.messy = out.tidy + (rng() % 2 ? "\n" : "");
  for (const std::string& line : lines) {
    std::string trimmed = line;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
    if (trimmed.empty()) continue;
    out.tidy += trimmed + "\r\n";
    out.messy += std::string(pick({"", " ", "\t"})) + line + pick({"", "  "}) +
                 pick({"\n", "\r\n", "\r", "\n\n"});
  }
  return out;
}

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_TIDY_AND_MESSY_H_
