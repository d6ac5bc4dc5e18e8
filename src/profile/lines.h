// SPDX-License-Identifier: MIT
// The lines of a profile file as the Windows profile services read them,
// without any I/O; index.h finds sections and keys in them, edit.h rewrites
// them, encoding.h converts the text of files with a byte-order mark. Each
// platform's profile.cc puts files around this model.
//
// Reading. Lines end at runs of CR and LF. Every line is trimmed of blanks
// (space, tab, vertical tab, form feed, and Ctrl-Z, which the Windows
// services treat as a blank too); blank lines are skipped. A line that
// starts with '[' and holds a later ']' is a section header whose name ends
// at the last ']'. Any other line is a key: the first '=' splits it into
// name and value; a line without '=' is a key without a value, which reads
// as missing. A name or value (FieldText) ends at its first NUL byte, as
// the Windows services keep them as C strings, and is trimmed after that
// cut; a key line whose name is empty is dropped when the key before it in
// its section has an empty name too. Lines before the first header form the
// section "". Names compare without regard to ASCII case; the first section
// of a name and, in it, the first key of a name win.
//
// Where the services read a text otherwise than their own rewrite of it
// reads, the model reads it as the rewrite does, so that a write and the
// reads after it see the same keys: a header whose name is empty is no
// line at all (the rewrite writes none, and its keys join the section
// before); a line with neither name nor value (one that starts with NUL
// and holds no '=') is no line either; a name that the NUL cut empties
// counts as empty when lines are dropped.
#ifndef ZARIDERE_PROFILE_LINES_H_
#define ZARIDERE_PROFILE_LINES_H_

#include <cstddef>
#include <cstring>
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

// A name or value of a line as every read and every rewrite takes it: its
// bytes up to the first NUL, then trimmed. The services trim before they cut,
// so to them "k \0=1" holds no key "k" until their next rewrite writes the
// line "k =1", which does. Cutting first reads such a line at once as it
// reads after any rewrite, so that what a write finds and what the reads
// after it find are the same key.
inline std::string_view FieldText(std::string_view raw) {
  const void* nul =
      raw.empty() ? nullptr : std::memchr(raw.data(), '\0', raw.size());
  if (nul != nullptr) {
    raw = raw.substr(
        0, static_cast<size_t>(static_cast<const char*>(nul) - raw.data()));
  }
  return Trim(raw);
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
