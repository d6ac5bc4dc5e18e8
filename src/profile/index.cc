// SPDX-License-Identifier: MIT
#include "profile/index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/ascii.h"
#include "common/hash.h"
#include "profile/line_reader.h"

namespace zaridere::profile {

using std::string_view;
constexpr size_t npos = string_view::npos;
using detail::Kind;
using detail::Line;
using detail::LineReader;

namespace {

uint64_t FoldedHash(string_view name) {
  uint64_t h = kFnvOffset;  // over the folded bytes
  for (char c : name) {
    h = Fnv1aStep(h, static_cast<unsigned char>(LowerAscii(c)));
  }
  return h;
}

// Slots are picked by the low bits of the hash, so the high bits are folded down into them.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// The index.

uint64_t Index::KeyHash(uint32_t section, string_view name) const {
  // The section's ordinal goes into the hash, so that the same key name in many sections does not
  // pile up on one run of slots. UINT32_MAX as the section marks the name of a section itself.
  return Mix(FoldedHash(name) ^ (uint64_t{section} * 0x9E3779B97F4A7C15ull));
}

// The capacity must be a power of two, because the mask replaces a modulo, and must exceed the
// entries in use, or probing would find no free slot. The old table is only read, so an index
// sharing it is not disturbed.
void Index::Rehash(size_t capacity) {
  auto table = std::make_shared<std::vector<Slot>>(capacity, Slot{0, 0});
  size_t mask = capacity - 1;
  if (table_ != nullptr) {
    for (const Slot& slot : *table_) {
      if (slot.entry == 0) continue;
      // Each slot keeps its full hash, so entries move without the text being at hand.
      size_t at = slot.hash & mask;
      while ((*table)[at].entry != 0) at = (at + 1) & mask;
      (*table)[at] = slot;
    }
  }
  table_ = std::move(table);
}

// Adds without looking for an equal name; Build calls Lookup first. At most three quarters of the
// slots fill up: 16 slots take 12 entries, and the 13th doubles them to 32. Growing already makes
// a private table, so the copy is needed only when there is room.
void Index::Insert(uint64_t hash, uint32_t entry, bool is_section) {
  size_t capacity = table_ != nullptr ? table_->size() : 0;
  if ((used_ + 1) * 4 > capacity * 3) {
    Rehash(capacity == 0 ? 16 : capacity * 2);
  } else if (table_.use_count() > 1) {
    // Shared with the index this one was carried over from: copy first.
    table_ = std::make_shared<std::vector<Slot>>(*table_);
  }
  std::vector<Slot>& table = *table_;
  size_t mask = table.size() - 1;
  size_t at = hash & mask;
  while (table[at].entry != 0) at = (at + 1) & mask;
  // Zero means a free slot, so ordinals are stored plus one, with the top bit set for sections:
  // key 0 is 1, section 0 is 0x80000001.
  table[at] = {hash, (entry + 1) | (is_section ? 0x80000000u : 0)};
  ++used_;
}

Index::Index(string_view text) { Build(text, nullptr); }

Index::Index(string_view text, const Wanted& wanted) { Build(text, &wanted); }

bool Index::Wanted::Has(string_view name) const {
  for (size_t i = 0; i < count; ++i) {
    if (NamesEqual(keys[i], name)) return true;
  }
  return false;
}

// Reads the lines in order and keeps the first section of each name and the first key of each name
// within it. With `wanted`, other sections and keys are left out, and the index is marked partial.
void Index::Build(string_view text, const Wanted* wanted) {
  partial_ = wanted != nullptr;
  // Room for a key per line from the start: growing the tables as the lines
  // come costs more than counting the line feeds first.
  size_t lines =
      wanted != nullptr
          ? wanted->count
          : static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  auto keys = std::make_shared<std::vector<Key>>();
  keys->reserve(lines);
  // Set before the vector is filled, because the Lookup calls below read earlier keys through
  // keys_ to notice repeated names.
  keys_ = keys;
  // Sized so that Insert need not grow it in the usual case: 10 lines plus 2 make 12 entries,
  // which fit 16 slots, while 11 lines need 32. Lines ended by a lone CR are not counted, and for
  // those Insert grows the table.
  size_t capacity = 16;
  while (capacity * 3 < (lines + 2) * 4) capacity *= 2;
  Rehash(capacity);
  LineReader reader(text);
  // Section 0 holds the lines before the first header. It has no header, hence npos, and its name
  // is empty.
  sections_.push_back({npos, 0, 0, 0});
  Insert(KeyHash(UINT32_MAX, ""), 0, true);
  // The section whose keys are being read when it is the first of its
  // name (and the one wanted); UINT32_MAX while in another.
  uint32_t current =
      wanted == nullptr || wanted->section.empty() ? 0 : UINT32_MAX;
  Line line;
  while (reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      // Cleared before the name is examined, so lines below an unwanted or repeated header belong
      // to no section. In [s] k=1 [S] k=2 the second header is found by Lookup and k=2 is not
      // recorded.
      current = UINT32_MAX;
      if (wanted != nullptr && !NamesEqual(line.name, wanted->section)) {
        continue;
      }
      uint64_t hash = KeyHash(UINT32_MAX, line.name);
      // An empty header name finds section 0 here, so it opens no new section and the lines below
      // it are passed over.
      if (Lookup(text, hash, UINT32_MAX, line.name) == 0) {
        current = static_cast<uint32_t>(sections_.size());
        sections_.push_back(
            {line.start, static_cast<size_t>(line.name.data() - text.data()),
             line.name.size(), line.end});
        Insert(hash, current, true);
      }
      continue;
    }
    if (current == UINT32_MAX) continue;
    // Extended before the tests below, so that the body also covers lines that yield no key:
    // dropped ones, repeated names and names not wanted.
    sections_[current].body_end = line.end;
    if (line.kind == Kind::kDropped) continue;
    if (wanted != nullptr && !wanted->Has(line.name)) continue;
    uint64_t hash = KeyHash(current, line.name);
    if (Lookup(text, hash, current, line.name) != 0) continue;
    Key key{};
    key.section = current;
    key.name_len = static_cast<uint32_t>(line.name.size());
    key.line_start = line.start;
    key.line_end = line.end;
    key.name_off = static_cast<size_t>(line.name.data() - text.data());
    key.has_value = line.has_value;
    if (line.has_value) {
      key.value_off = static_cast<size_t>(line.value.data() - text.data());
      key.value_len = line.value.size();
    }
    keys->push_back(key);
    Insert(hash, static_cast<uint32_t>(keys->size() - 1), false);
  }
  // Asked for last, since the reader has judged the whole text only once every line is read.
  canonical_ = reader.canonical();
}

// Answers the slot's entry as stored, ordinal plus one with the section bit, or 0 when the name is
// absent. Callers take off the bit and the one.
uint32_t Index::Lookup(string_view text, uint64_t hash, uint32_t section,
                       string_view name) const {
  if (table_ == nullptr) return 0;
  const std::vector<Slot>& table = *table_;
  size_t mask = table.size() - 1;
  bool want_section = section == UINT32_MAX;
  // The walk ends because Insert leaves at least a quarter of the slots free.
  for (size_t at = hash & mask; table[at].entry != 0; at = (at + 1) & mask) {
    const Slot& slot = table[at];
    if (slot.hash != hash) continue;
    bool is_section = (slot.entry & 0x80000000u) != 0;
    if (is_section != want_section) continue;
    uint32_t entry = (slot.entry & 0x7FFFFFFFu) - 1;
    if (is_section) {
      const Section& s = sections_[entry];
      // Section offsets are used as stored, whereas keys pass through Resolve. The entries of
      // sections_ must therefore already fit the given text.
      if (NamesEqual(text.substr(s.name_off, s.name_len), name)) {
        return slot.entry;
      }
    } else if ((*keys_)[entry].section == section) {
      Key k = Resolve(entry);
      if (NamesEqual(text.substr(k.name_off, k.name_len), name)) {
        return slot.entry;
      }
    }
  }
  return 0;
}

// The pointer leads into sections_, so it must not outlive this index or a change to that vector.
const Index::Section* Index::FindSection(string_view text,
                                         string_view name) const {
  uint32_t found = Lookup(text, KeyHash(UINT32_MAX, name), UINT32_MAX, name);
  return found == 0 ? nullptr : &sections_[(found & 0x7FFFFFFFu) - 1];
}

// The ordinal is worked out by pointer distance, so `section` must come from this same index. Null
// is allowed and finds nothing, which lets a failed FindSection be passed straight on.
uint32_t Index::KeyOrdinal(string_view text, const Section* section,
                           string_view name) const {
  if (section == nullptr) return UINT32_MAX;
  uint32_t ordinal = static_cast<uint32_t>(section - sections_.data());
  uint32_t found = Lookup(text, KeyHash(ordinal, name), ordinal, name);
  return found == 0 ? UINT32_MAX : found - 1;
}

std::optional<Index::Key> Index::FindKey(string_view text,
                                         const Section* section,
                                         string_view name) const {
  uint32_t ordinal = KeyOrdinal(text, section, name);
  if (ordinal == UINT32_MAX) return std::nullopt;
  return Resolve(ordinal);
}

// Stored keys keep their old offsets, and edits are laid over them on reading. A key stored at 40
// with shifts of +5 at 10 and -3 at 50 starts at 45, since only shifts before its stored start
// count. A patch then replaces the rest of a changed line, with offsets relative to the new start.
Index::Key Index::Resolve(uint32_t ordinal) const {
  Key k = (*keys_)[ordinal];
  if (shifts_.empty() && patches_.empty()) return k;
  int64_t delta = 0;
  for (const Shift& s : shifts_) {
    // Compared with the stored start, not the shifted one, and strictly: a shift at the line's own
    // start does not move that line.
    if (s.at < k.line_start) delta += s.delta;
  }
  size_t start =
      static_cast<size_t>(static_cast<int64_t>(k.line_start) + delta);
  for (const Patch& p : patches_) {
    if (p.ordinal != ordinal) continue;
    k.line_start = start;
    k.line_end = start + p.line_len;
    k.name_off = start + p.name_rel;
    k.value_off = start + p.value_rel;
    k.value_len = p.value_len;
    k.has_value = p.has_value;
    return k;
  }
  // Moving from 40 to 37 gives a huge unsigned number, and adding it to 60 wraps round to 57.
  size_t shift = start - k.line_start;  // wraps for a move back
  k.line_start = start;
  k.line_end += shift;
  k.name_off += shift;
  k.value_off += shift;
  return k;
}

// Counts capacity rather than size, and counts shared tables in full for each index that holds
// them.
size_t Index::footprint() const {
  return sizeof(*this) + sections_.capacity() * sizeof(Section) +
         (keys_ != nullptr ? keys_->capacity() * sizeof(Key) : 0) +
         patches_.capacity() * sizeof(Patch) +
         shifts_.capacity() * sizeof(Shift) +
         (table_ != nullptr ? table_->capacity() * sizeof(Slot) : 0);
}

namespace {

// Where the line whose first non-blank byte is at p starts, or npos when
// something else comes before p on its line.
size_t LineStartBefore(string_view text, size_t p) {
  while (p > 0 && IsBlank(text[p - 1])) --p;
  if (p == 0 || text[p - 1] == '\n' || text[p - 1] == '\r') return p;
  return npos;
}

// The line that starts at `start`, read as a LineReader reads it.
bool LineAt(string_view text, size_t start, Line* line) {
  // The reader sees only the rest of the text, so start and end need the offset added. Name and
  // value are views that already point into the text.
  LineReader reader(text.substr(start));
  if (!reader.Next(line)) return false;
  line->start += start;
  line->end += start;
  return true;
}

// The first header line that starts at or after `from`.
bool NextHeader(string_view text, size_t from, Line* line) {
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, '[', text.size() - from);
    if (hit == nullptr) return false;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t start = LineStartBefore(text, p);
    if (start != npos && LineAt(text, start, line) &&
        line->kind == Kind::kHeader) {
      return true;
    }
    // A bracket that opens no header, as in a=[x], is stepped over by one byte and the search goes
    // on.
    from = p + 1;
  }
  return false;
}

#if defined(__SSE2__)
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
#endif

// The first position p in [from, end) where `name` (not empty) stands in
// the text, compared without regard to ASCII case. Its first, middle and
// last bytes are looked for sixteen positions at a time.
size_t FindName(string_view text, size_t from, size_t end, string_view name) {
  size_t n = name.size();
  if (text.size() < n) return npos;
  // Only the start of a match must lie before `end`; the match may run past it. The size check
  // above keeps the subtraction from wrapping. With 10 bytes of text and a name of 3, the last
  // start tried is 7.
  size_t stop = std::min(end, text.size() - n + 1);  // p < stop
  const char* base = text.data();
  size_t p = from;
#if defined(__SSE2__)
  const size_t mid = n / 2;
  auto both = [&](size_t j) {
    return std::pair{_mm_set1_epi8(LowerAscii(name[j])),
                     _mm_set1_epi8(UpperAscii(name[j]))};
  };
  auto [f0, f1] = both(0);
  auto [m0, m1] = both(mid);
  auto [l0, l1] = both(n - 1);
  auto is = [](const char* at, __m128i a, __m128i b) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(c, a), _mm_cmpeq_epi8(c, b));
  };
  // The farthest load begins at p + n - 1 and ends at p + n + 15, which is within the text because
  // p + 16 <= stop <= size - n + 1.
  for (; p + 16 <= stop; p += 16) {
    const char* at = base + p;
    __m128i hit =
        _mm_and_si128(_mm_and_si128(is(at, f0, f1), is(at + n - 1, l0, l1)),
                      is(at + mid, m0, m1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit i stands for position p + i, and the lowest is tried first, so the earliest match wins.
    // Three equal bytes are only a hint, hence the full comparison.
    while (mask != 0) {
      size_t q = p + static_cast<size_t>(__builtin_ctz(mask));
      if (EqualsIgnoringAsciiCase(text.substr(q, n), name)) return q;
      mask &= mask - 1;
    }
  }
#endif
  // Takes the starts left over after the blocks of sixteen, or every start when built without
  // SSE2.
  char first = LowerAscii(name[0]);
  for (; p < stop; ++p) {
    if (LowerAscii(base[p]) == first &&
        EqualsIgnoringAsciiCase(text.substr(p, n), name)) {
      return p;
    }
  }
  return npos;
}

// Scan for names that are not empty and start with no '[': the section's
// headers are found by their '[', and each key by its name, without a look
// at the lines between.
void ScanForNames(string_view text, string_view section,
                  const string_view* keys, size_t count, Found* found) {
  size_t body = 0;
  Line line;
  if (!section.empty()) {
    size_t from = 0;
    for (;;) {
      if (!NextHeader(text, from, &line)) return;
      if (NamesEqual(line.name, section)) break;
      from = line.end;
    }
    body = line.end;
  }
  // The section ends at the next header of whatever name, so a later section of the same name is
  // not searched.
  size_t end = NextHeader(text, body, &line) ? line.start : text.size();
  for (size_t i = 0; i < count; ++i) {
    // A hit may lie inside another word: for "k" in "ak=1\r\nk=2" the hit at 1 is rejected and the
    // search resumes at 2, finding the one at 6.
    for (size_t p = body; (p = FindName(text, p, end, keys[i])) != npos; ++p) {
      size_t start = LineStartBefore(text, p);
      // The line is read properly before it counts, since the name found may be just the beginning
      // of a longer one, as "k" is in "k2=1".
      if (start == npos || !LineAt(text, start, &line) ||
          line.kind != Kind::kKey || !NamesEqual(line.name, keys[i])) {
        continue;
      }
      // The first line of the name settles the matter even without a value: `seen` is set, `found`
      // stays false, and a later k=2 is not used.
      found[i].seen = true;
      if (line.has_value) {
        found[i].found = true;
        found[i].value = line.value;
      }
      break;
    }
  }
}

}  // namespace

// Results are cleared first, so a missing section or key leaves `found` false. The values are
// views into `text` and last only as long as it does.
void Scan(string_view text, string_view section, const string_view* keys,
          size_t count, Found* found) {
  for (size_t i = 0; i < count; ++i) found[i] = Found{false, {}, false};
  bool plain = true;
  for (size_t i = 0; i < count; ++i) {
    plain &= !keys[i].empty() && keys[i][0] != '[';
  }
  if (plain) {
    ScanForNames(text, section, keys, count, found);
    return;
  }
  LineReader reader(text);
  // Outside the section every key line is passed over; inside it, those
  // that cannot be one of the keys. A line whose name is empty may follow
  // another such line, which makes it no key at all: a lookup of the empty
  // name reads every line of the section.
  bool any_name = false;
  for (size_t i = 0; i < count; ++i) any_name |= keys[i].empty();
  auto skip = [&](bool inside) {
    if (!inside) {
      reader.SkipAllBut(nullptr, 0);
    } else if (any_name) {
      reader.SkipNone();
    } else {
      reader.SkipAllBut(keys, count);
    }
  };
  bool inside = section.empty();
  skip(inside);
  // Counts keys not met yet, so reading stops once all have been. A name listed twice in `keys` is
  // counted and filled in twice, as the inner loop goes on after a match.
  size_t left = count;
  Line line;
  while (left > 0 && reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      if (inside) return;  // the first section of that name ended
      inside = NamesEqual(line.name, section);
      skip(inside);
      continue;
    }
    if (!inside || line.kind == Kind::kDropped) continue;
    for (size_t i = 0; i < count; ++i) {
      if (found[i].seen || !NamesEqual(line.name, keys[i])) continue;
      found[i].seen = true;
      --left;
      if (line.has_value) {
        found[i].found = true;
        found[i].value = line.value;
      }
    }
  }
}

// Lists names in the order of the text, repeated ones and those without a value included. An empty
// section name means the lines before the first header.
void KeysOf(string_view text, string_view section,
            std::vector<string_view>* names) {
  names->clear();
  LineReader reader(text);
  bool inside = section.empty();
  Line line;
  while (reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      if (inside) return;  // the first section of that name ended
      inside = NamesEqual(line.name, section);
      continue;
    }
    if (inside && line.kind == Kind::kKey) names->push_back(line.name);
  }
}

bool IsPlainLine(string_view name, string_view value) {
  auto printable = [](string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
  };
  // The test for an empty name comes first because name[0] is read further on. An empty value
  // passes, as do blanks inside a name and bytes from 0x80 up; a tab within either does not.
  return !name.empty() && Trim(name).size() == name.size() &&
         Trim(value).size() == value.size() && name[0] != ';' &&
         name[0] != '[' && name.find('=') == npos && printable(name) &&
         printable(value);
}

bool ServicesReadAlike(string_view text) {
  if (text.empty()) return true;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  for (size_t from = 0; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, '[', text.size() - from);
    if (hit == nullptr) return true;
    const size_t p =
        static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t eol = text.find_first_of("\r\n", p);
    if (eol == npos) eol = text.size();
    if (LineStartBefore(text, p) != npos) {
      const size_t close = text.rfind(']', eol - 1);
      if (close != npos && close > p &&
          Trim(text.substr(p + 1, close - p - 1)).empty()) {
        return false;
      }
    }
    from = eol;
  }
  return true;
}

// A section that is missing gives true and no lines. After false, `lines` may hold those read so
// far and is not to be used. Lines before the first header are not collected, even for an empty
// section name.
bool PlainSection(string_view text, string_view section, bool single,
                  std::vector<KeyLine>* lines) {
  lines->clear();
  if (!text.empty()) {
    const unsigned char first = static_cast<unsigned char>(text[0]);
    // Byte-order marks and wide text are read another way.
    if (first == 0xEF || first == 0xFF || first == 0xFE ||
        std::memchr(text.data(), '\0', text.size()) != nullptr) {
      return false;
    }
  }
  LineReader reader(text);
  Line line;
  bool inside = false;
  bool seen = false;
  size_t stop = text.size();
  while (reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      inside = NamesEqual(line.name, section);
      // A second header of the name fails the call when `single` is set. Otherwise reading stops
      // there, and the text after that header is not judged.
      if (inside && seen) {
        if (single) return false;
        stop = line.end;
        break;
      }
      seen = seen || inside;
      continue;
    }
    if (!inside) continue;
    // The value must begin exactly one byte after the name, leaving room for the '=' alone, so "k
    // = v" is refused.
    if (line.kind != Kind::kKey || !line.has_value ||
        line.name.data() + line.name.size() + 1 != line.value.data() ||
        !IsPlainLine(line.name, line.value)) {
      return false;
    }
    lines->push_back({line.name, line.value});
  }
  // A lone CR ends a line for some readers and not for others.
  for (size_t i = 0; i < stop; ++i) {
    // Looks through all of the text up to `stop`, other sections included. A CR as the very last
    // byte passes, while in CR CR LF the first CR fails.
    const void* cr = std::memchr(text.data() + i, '\r', stop - i);
    if (cr == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(cr) - text.data());
    if (i + 1 < text.size() && text[i + 1] != '\n') return false;
  }
  return true;
}

}  // namespace zaridere::profile
