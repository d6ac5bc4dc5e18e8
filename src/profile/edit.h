// SPDX-License-Identifier: MIT
// The edits a write makes to a profile text.
//
// Writing. A write reads the file as lines.h says and writes every line again
// in the services' own form: "[name]" and "name=value" (or "name" for a key
// without a value), CR LF after each, no blank lines, and no header for the
// part before the first one. What the reading passes over (lines dropped,
// headers without a name, lines with neither name nor value) is not
// written, so that the text written reads as the text it was made from. A
// changed value keeps the file's spelling of its key; a new key goes after
// the last key of its section, a new section at the end. The names and the
// value of a write lose their leading blanks and keep their trailing ones,
// as the services do.
#ifndef ZARIDERE_PROFILE_EDIT_H_
#define ZARIDERE_PROFILE_EDIT_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "profile/index.h"

namespace zaridere::profile {

// One change of a write: a null value deletes the key, a null key deletes the
// section.
struct Edit {
  const char* key;
  const char* value;
};

// The text after a write, in a buffer that is not zero-filled, and its index
// when it was cheap to carry over (null otherwise).
struct Edited {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::unique_ptr<Index> index;
};

// Applies the edits, in order, to `text` (whose index is `index`) as one
// write. Answers false when the text stays as it is.
bool Apply(std::string_view text, const Index& index, std::string_view section,
           const Edit* edits, size_t count, Edited* out);

// Where the body of the first section of a name lies, [body, body_end), in
// a text that FindSpliceSite accepts.
struct SpliceSite {
  bool found = false;  // false: the section is missing
  size_t body = 0;
  size_t body_end = 0;
};

// Whether any rewrite of every line in the written form gives the text back
// byte for byte and leaves each of its bytes as it is: every line in the
// written form (see above), printable ASCII only, and no key whose name is
// empty. A write may then put a section's new lines in place of its old ones
// and leave the rest of the text as it is. The section's name, which a new
// header would carry, must be printable ASCII, not empty and trimmed too.
// *site tells where the first section of that name is.
bool FindSpliceSite(std::string_view text, std::string_view section,
                    SpliceSite* site);

// The text with the lines of the section at `site` (found there by
// FindSpliceSite for that name) replaced by `lines`, each "name=value" and
// CR LF, or with the section added at the end when it is missing; every
// other byte stays. False when memory ran out.
bool SpliceSection(std::string_view text, const SpliceSite& site,
                   std::string_view section, const KeyLine* lines, size_t count,
                   Edited* out);

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_EDIT_H_
