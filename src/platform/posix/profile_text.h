// SPDX-License-Identifier: MIT
// The text model of a profile file, without any I/O: how the Windows
// profile services read the lines of a file, an index of its sections and
// keys, and the edits a write makes. profile.cc puts files around it.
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
//
// Writing. A write reads the file as above and writes every line again in
// the services' own form: "[name]" and "name=value" (or "name" for a key
// without a value), CR LF after each, no blank lines; a section whose name
// is empty gets no header line, and a key whose name is empty and that has
// no value (what is left of a line that starts with NUL) is not written. A
// changed value keeps the file's spelling of its key; a new key goes after the
// last key of its section, a new section at the end. The names and the value of
// a write lose their leading blanks and keep their trailing ones, as the
// services do.
//
// Encodings. A file that starts with a UTF-8 or UTF-16 byte-order mark is
// read and written in that encoding. The model then works on its text in
// UTF-8 (UTF-16 units that pair with nothing kept as three-byte sequences,
// so that untouched lines come back exactly), and names and values pass to
// and from callers in 8-bit text. The POSIX layer has no ANSI code page of
// its own: it converts with Windows-1252, where each of the 256 bytes stands
// for one character (the five bytes that 1252 leaves undefined for the C1
// control characters of the same number, as Windows does). A character
// outside that set reads as '?', one per UTF-16 unit; Windows may answer a
// similar letter instead where it has one ("best fit").
#ifndef ZARIDERE_PLATFORM_POSIX_PROFILE_TEXT_H_
#define ZARIDERE_PLATFORM_POSIX_PROFILE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zaridere::platform::profile_text {

bool IsBlank(char c);
std::string_view Trim(std::string_view s);
std::string_view TrimLeading(std::string_view s);
std::string_view TrimTrailing(std::string_view s);
bool NamesEqual(std::string_view a, std::string_view b);
// One outer pair of matching quotes removed, as reads deliver values.
std::string_view StripQuotes(std::string_view v);
// Whether the text holds CR or LF, in one pass.
bool BreaksLines(std::string_view s);

enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// The encoding a file's bytes announce by their byte-order mark.
Encoding DetectEncoding(std::string_view bytes);
// The text of an encoded file in UTF-8 (see above); bytes that are not UTF-8
// in a UTF-8 file become U+FFFD, as the services read them.
std::string Decode(std::string_view bytes, Encoding encoding);
// The file bytes of a text: its byte-order mark, then the text encoded.
std::string Encode(std::string_view text, Encoding encoding);
// 8-bit text to UTF-8 and back (Windows-1252).
std::string AnsiToText(std::string_view ansi);
std::string TextToAnsi(std::string_view text);

// Where the sections and keys of a text are. Built in one pass; a lookup
// costs a hash of the name, whatever the size of the text.
class Index {
 public:
  struct Section {
    size_t header_start;  // npos for the section before the first header
    size_t name_off;
    size_t name_len;
    size_t body_end;  // after the last line of its body
  };
  struct Key {
    uint32_t section;  // ordinal in sections_
    uint32_t name_len;
    size_t line_start;
    size_t line_end;  // after the line's line end
    size_t name_off;
    size_t value_off;
    size_t value_len;
    bool has_value;
  };

  Index() = default;
  explicit Index(std::string_view text);

  // What a write looks for: an index of only these (trimmed) names, made
  // in the same one pass, for a version that has no index yet.
  struct Wanted {
    std::string_view section;
    const std::string_view* keys;
    size_t count;
    bool Has(std::string_view name) const;
  };
  Index(std::string_view text, const Wanted& wanted);
  // Whether it indexes only what a write wanted; a write then carries
  // nothing over.
  bool partial() const { return partial_; }

  // The first section of that (trimmed) name, or null.
  const Section* FindSection(std::string_view text,
                             std::string_view name) const;
  // The first key of that (trimmed) name in the section, if any.
  std::optional<Key> FindKey(std::string_view text, const Section* section,
                             std::string_view name) const;

  // Whether a rewrite would give the text back byte for byte, so that an
  // edit only has to splice its lines in.
  bool canonical() const { return canonical_; }
  // Memory the index holds, for the cache's budget.
  size_t footprint() const;

 private:
  friend class Splicer;
  struct Slot {
    uint64_t hash;
    uint32_t entry;  // ordinal + 1 (0: empty); sections have the top bit
  };
  void Build(std::string_view text, const Wanted* wanted);
  void Insert(uint64_t hash, uint32_t entry, bool is_section);
  void Rehash(size_t capacity);
  uint64_t KeyHash(uint32_t section, std::string_view name) const;
  // The slot's entry for that name (section UINT32_MAX: a section), or 0.
  uint32_t Lookup(std::string_view text, uint64_t hash, uint32_t section,
                  std::string_view name) const;
  // The ordinal of the first key of that name in the section, or UINT32_MAX.
  uint32_t KeyOrdinal(std::string_view text, const Section* section,
                      std::string_view name) const;
  // Key `ordinal` where it is in this index's text (see keys_).
  Key Resolve(uint32_t ordinal) const;

  // A key's line that a write replaced, relative to where the line starts.
  struct Patch {
    uint32_t ordinal;
    uint32_t name_rel;
    size_t line_len;
    size_t value_rel;
    size_t value_len;
    bool has_value;
  };
  // A write that replaced a line: lines that start after `at` (a position
  // in the text of keys_) moved by `delta`.
  struct Shift {
    size_t at;
    int64_t delta;
  };

  std::vector<Section> sections_;
  // The keys, where they were in the text they were built from. An index
  // carried over by writes that only replaced lines shares them with the
  // index before it, and holds the lines replaced since and how far each
  // replacement moved the lines behind it; after a bounded number of such
  // writes, or a write that adds a key, the keys are moved in one pass.
  std::shared_ptr<const std::vector<Key>> keys_;
  std::vector<Patch> patches_;
  std::vector<Shift> shifts_;
  // Open addressing. Shared with the indexes carried over from this one
  // until a name is added.
  std::shared_ptr<std::vector<Slot>> table_;
  size_t used_ = 0;
  bool canonical_ = true;
  bool partial_ = false;
};

// A key found by Scan.
struct Found {
  bool found;  // it has a value
  std::string_view value;
  bool seen = false;
};

// Finds the keys of one section as the index would, without building one:
// for a version that is read once. Names that are not empty are looked for
// as text, and only the lines where they are found and the section headers
// are read; the empty name takes a pass over the section's lines.
// `section` and `keys` are trimmed.
void Scan(std::string_view text, std::string_view section,
          const std::string_view* keys, size_t count, Found* found);

// The names of the keys of the first section of that name, in file order
// (a key without a value included), as the services list them.
void KeysOf(std::string_view text, std::string_view section,
            std::vector<std::string_view>* names);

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

}  // namespace zaridere::platform::profile_text

#endif  // ZARIDERE_PLATFORM_POSIX_PROFILE_TEXT_H_
