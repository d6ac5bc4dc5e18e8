// SPDX-License-Identifier: MIT
// The lines of a profile file as the Windows profile services read them,
// without any I/O; index.h finds sections and keys in them, edit.h rewrites
// them, encoding.h converts the text of files with a byte-order mark. Each
// platform's profile.cc puts files around this model.
//
// Reading. Lines end at runs of CR and LF. Every line is trimmed of blanks
// (space, tab, vertical tab, form feed, and Ctrl-Z, which the Windows
// services treat as a blank too); blank lines are skipped. A line that
// starts with '[' and holds a later ']' is a section header whose name,
// trimmed, ends at the last ']'. Any other line is a key: the first '='
// splits it into name and value, both trimmed; a line without '=' is a key
// without a value, which reads as missing. A name or value ends at its first
// NUL byte, as the Windows services keep them as C strings; a key line whose
// name is empty is dropped when the key before it in its section has an
// empty name too. Lines before the first header form the section "". Names
// compare without regard to ASCII case; the first section of a name and, in
// it, the first key of a name win.
#ifndef ZARIDERE_PROFILE_LINES_H_
#define ZARIDERE_PROFILE_LINES_H_

#include <cstddef>
#include <string_view>

#include "common/ascii.h"

namespace zaridere::profile {

// Inline: the index and the edits call these on every line they walk.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A';
}

inline std::string_view TrimLeading(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

inline std::string_view TrimTrailing(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

inline std::string_view Trim(std::string_view s) {
  return TrimTrailing(TrimLeading(s));
}

inline bool NamesEqual(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

// One outer pair of matching quotes removed, as reads deliver values.
std::string_view StripQuotes(std::string_view v);
// Whether the text holds CR or LF, in one pass.
bool BreaksLines(std::string_view s);

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_LINES_H_
