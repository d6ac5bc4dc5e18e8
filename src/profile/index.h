// SPDX-License-Identifier: MIT
// Where the sections and keys of a profile text are (lines.h has the rules).
#ifndef ZARIDERE_PROFILE_INDEX_H_
#define ZARIDERE_PROFILE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zaridere::profile {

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

// Whether "name=value" reads as that key and value whatever a reader makes
// of blanks, control bytes and comments: a name that is not empty, holds no
// '=' and starts with neither ';' nor '[', and a name and value of bytes
// from 0x20 up with no blank at either end.
bool IsPlainLine(std::string_view name, std::string_view value);

// Whether the Windows services read the text as the model does. They do not
// where they read it otherwise than their own rewrite of it reads (lines.h):
// where it holds a NUL, or a header whose name is empty.
bool ServicesReadAlike(std::string_view text);

// One "name=value" line of a plain section.
struct KeyLine {
  std::string_view name;
  std::string_view value;
};

// The key lines of the first section of that (trimmed, not empty) name, in
// file order, when the text reads the same to any reader that ends lines at
// LF or CR LF: no byte-order mark, no NUL, no CR that another byte than LF
// follows before the section's end, and every line of the section a plain
// line (IsPlainLine, with nothing between the name, '=' and the value). With
// `single`, a section whose name appears twice is not plain (a rewrite of
// the section would empty every section of that name). Lines before the
// first header belong to no section here. A missing section is plain and
// has no lines. Answers false when the text is not plain.
bool PlainSection(std::string_view text, std::string_view section, bool single,
                  std::vector<KeyLine>* lines);

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_INDEX_H_
