// SPDX-License-Identifier: MIT
// Any text as a profile file, edited once: a put of a key (one already
// there or a new one) or the removal of one, in a section and under names
// that the input picks from a list or from the text itself. Checked on the
// ways both targets use the model:
// - as the POSIX layer edits (Apply, through an index of the whole text and
//   through one of only the names the write needs, which must give the same
//   text): the key edited reads back what was written, or loses its first
//   line; every other key reads and is listed as before; the index the
//   write carried over answers as a fresh one; the same put again writes
//   nothing; and a text in the written form keeps every byte outside the
//   line edited. Reads through the index and through the one-pass scan
//   agree.
// - as the Windows layer reads and writes by itself: a plain section reads
//   as the model reads it, and the splice of a plain section gives the text
//   Apply gives. (A text the services read otherwise than they rewrite it,
//   ServicesReadAlike, it reads and edits as the POSIX layer does.)
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "profile/edit.h"
#include "profile/index.h"
#include "profile/lines.h"

namespace {

using namespace zaridere::profile;
using std::string;
using std::string_view;
using Value = std::optional<string>;
constexpr size_t npos = string_view::npos;

// Names beyond these many of each kind are not compared, which keeps a run
// fast on long texts.
constexpr size_t kNames = 12;

Value Lookup(const Index& index, string_view text, string_view section,
             string_view key) {
  const std::optional<Index::Key> k =
      index.FindKey(text, index.FindSection(text, section), key);
  if (!k || !k->has_value) return std::nullopt;
  return string(text.substr(k->value_off, k->value_len));
}

Value Scanned(string_view text, string_view section, string_view key) {
  Found found;
  Scan(text, section, &key, 1, &found);
  return found.found ? Value(string(found.value)) : std::nullopt;
}

std::vector<string> Listed(string_view text, string_view section) {
  std::vector<string_view> names;
  KeysOf(text, section, &names);
  return std::vector<string>(names.begin(), names.end());
}

// Names that lines of the text may carry, found roughly as a reader splits
// lines: only to pick names from, so more or fewer do no harm.
void NamesIn(string_view text, std::vector<string>* sections,
             std::vector<string>* keys) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == npos) end = text.size();
    const string_view t = Trim(text.substr(at, end - at));
    at = end + 1;
    if (t.empty()) continue;
    const size_t close = t.rfind(']');
    if (t[0] == '[' && close != npos && close > 0) {
      if (sections->size() < kNames) {
        sections->emplace_back(FieldText(t.substr(1, close - 1)));
      }
    } else if (keys->size() < kNames) {
      keys->emplace_back(FieldText(t.substr(0, t.find('='))));
    }
  }
}

string Pick(uint8_t choice, const std::vector<string>& found,
            std::initializer_list<const char*> fixed) {
  if ((choice & 0x80) != 0 && !found.empty()) {
    return found[(choice & 0x7F) % found.size()];
  }
  return fixed.begin()[choice % fixed.size()];
}

// What the POSIX layer writes at all: no line break or NUL anywhere, no ']'
// in the section, and a key that holds no '=' and starts with neither '['
// nor ';'.
bool Writable(string_view section, string_view key, const string* value) {
  auto breaks = [](string_view s) {
    return s.find_first_of(string_view("\r\n\0", 3)) != npos;
  };
  const string_view k = TrimLeading(key);
  return !breaks(section) && section.find(']') == npos && !breaks(key) &&
         k.find('=') == npos && (k.empty() || (k[0] != '[' && k[0] != ';')) &&
         (value == nullptr || !breaks(*value));
}

// A listing as it reaches a caller, each name ended by a NUL: up to its
// first empty name. (Removing a key between two keys with empty names lets
// the reading drop the second, which such a listing never showed.)
std::vector<string> Delivered(std::vector<string> names) {
  names.erase(std::find(names.begin(), names.end(), string()), names.end());
  return names;
}

size_t Count(const std::vector<string>& names, string_view name) {
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(),
                    [&](const string& n) { return NamesEqual(n, name); }));
}

// The Windows layer's put of one plain entry into a plain section it can
// splice, or nullopt where it leaves the write to the services.
std::optional<string> SplicedPut(string_view text, string_view section,
                                 string_view key, string_view value) {
  if (section.empty() || Trim(section).size() != section.size() ||
      !IsPlainLine(key, value)) {
    return std::nullopt;
  }
  std::vector<KeyLine> lines;
  if (!PlainSection(text, section, true, &lines)) return std::nullopt;
  bool found = false;
  for (KeyLine& line : lines) {
    if (!NamesEqual(line.name, key)) continue;
    if (line.value == value) return string(text);
    line.value = value;
    found = true;
    break;
  }
  if (!found) lines.push_back({key, value});
  SpliceSite site;
  if (!FindSpliceSite(text, section, &site)) return std::nullopt;
  Edited out;
  FUZZ_CHECK(
      SpliceSection(text, site, section, lines.data(), lines.size(), &out));
  return string(out.bytes.get(), out.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 16)) return 0;
  const bool remove = data[0] % 3 == 2;
  const string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<string> sections = {""};
  std::vector<string> keys;
  NamesIn(text, &sections, &keys);
  const string section =
      Pick(data[1], sections, {"svc", "SVC", " svc\t", "", "new", "a b"});
  const string key = Pick(
      data[2], keys,
      {"k", "K", "item", "item_length", " k\x1A", "new", "linkcount", "x y"});
  const string value =
      Pick(data[3], {},
           {"v", "", "Q1MwTAMAAABhYmM=", "  lead", "trail \t", "\"q\"", "a=b",
            "x\x1Ay", "[v]", ";c", "\xE9\xFF", "16"});
  if (!Writable(section, key, remove ? nullptr : &value)) return 0;
  const string_view s = Trim(section);
  const string_view k = Trim(key);
  sections.emplace_back(s);
  keys.emplace_back(k);
  const size_t edited_section = sections.size() - 1;

  const Index index(text);
  std::vector<std::vector<Value>> before(sections.size());
  std::vector<std::vector<string>> listed(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    listed[i] = Listed(text, sections[i]);
    for (const string& name : keys) {
      before[i].push_back(Lookup(index, text, sections[i], name));
      FUZZ_CHECK(before[i].back() == Scanned(text, sections[i], name));
    }
  }

  // As the Windows layer reads a plain section itself: as the model does.
  if (!s.empty()) {
    std::vector<KeyLine> lines;
    if (PlainSection(text, s, false, &lines)) {
      for (const KeyLine& line : lines) {
        FUZZ_CHECK(IsPlainLine(line.name, line.value));
        const auto first = std::find_if(
            lines.begin(), lines.end(),
            [&](const KeyLine& l) { return NamesEqual(l.name, line.name); });
        FUZZ_CHECK(Lookup(index, text, s, line.name) == string(first->value));
      }
      for (const string& name : keys) {
        const bool in_lines = std::any_of(
            lines.begin(), lines.end(),
            [&](const KeyLine& l) { return NamesEqual(l.name, name); });
        if (!in_lines) FUZZ_CHECK(!Lookup(index, text, s, name));
      }
    }
  }

  const Edit edit{key.c_str(), remove ? nullptr : value.c_str()};
  Edited out;
  const bool changed = Apply(text, index, section, &edit, 1, &out);
  const string after = changed ? string(out.bytes.get(), out.size) : text;
  {
    // A version the POSIX layer has not indexed is edited through an index
    // of only the names the write needs.
    const Index partial(text, Index::Wanted{s, &k, 1});
    Edited other;
    FUZZ_CHECK(Apply(text, partial, section, &edit, 1, &other) == changed);
    FUZZ_CHECK(!changed || string_view(other.bytes.get(), other.size) == after);
  }
  const Index fresh(after);
  const std::vector<string> listed_after = Listed(after, s);

  // The key edited.
  const size_t had = Count(listed[edited_section], k);
  if (remove) {
    FUZZ_CHECK(changed == (had > 0));
    FUZZ_CHECK(Count(listed_after, k) == (had > 0 ? had - 1 : 0));
    if (had <= 1) FUZZ_CHECK(!Lookup(fresh, after, s, k));
  } else {
    FUZZ_CHECK(Lookup(fresh, after, s, k) == string(Trim(value)));
    FUZZ_CHECK(Count(listed_after, k) == std::max<size_t>(had, 1));
    // The same put again writes nothing: the value is stored. (Blanks at
    // the end of a new name or value are written, and read trimmed, so
    // such a put writes again.)
    if (Trim(key) == key && Trim(value) == value) {
      Edited again;
      FUZZ_CHECK(!Apply(after, fresh, section, &edit, 1, &again));
    }
  }

  // Every other key, in every section.
  for (size_t i = 0; i < sections.size(); ++i) {
    const bool same_section = NamesEqual(sections[i], s);
    std::vector<string> expect = listed[i];
    if (same_section) {
      const auto at =
          std::find_if(expect.begin(), expect.end(),
                       [&](const string& n) { return NamesEqual(n, k); });
      if (remove && at != expect.end()) expect.erase(at);
      if (!remove && at == expect.end()) expect.emplace_back(k);
    }
    expect = Delivered(std::move(expect));
    const std::vector<string> now = Delivered(Listed(after, sections[i]));
    FUZZ_CHECK(now.size() == expect.size());
    for (size_t j = 0; j < now.size(); ++j) {
      FUZZ_CHECK(NamesEqual(now[j], expect[j]));
    }
    for (size_t j = 0; j < keys.size(); ++j) {
      const Value v = Lookup(fresh, after, sections[i], keys[j]);
      FUZZ_CHECK(v == Scanned(after, sections[i], keys[j]));
      if (out.index != nullptr) {
        FUZZ_CHECK(v == Lookup(*out.index, after, sections[i], keys[j]));
      }
      if (same_section && NamesEqual(keys[j], k)) continue;
      FUZZ_CHECK(v == before[i][j]);
    }
  }

  // A text in the written form gets the put's line and no other change.
  if (changed && !remove && index.canonical()) {
    const std::optional<Index::Key> now =
        fresh.FindKey(after, fresh.FindSection(after, s), k);
    FUZZ_CHECK(now.has_value());
    size_t from = now->line_start;
    const std::optional<Index::Key> old =
        index.FindKey(text, index.FindSection(text, s), k);
    string rest = text;
    if (old) {
      rest.erase(old->line_start, old->line_end - old->line_start);
    } else if (index.FindSection(text, s) == nullptr) {
      from = fresh.FindSection(after, s)->header_start;
    }
    FUZZ_CHECK(after.substr(0, from) + after.substr(now->line_end) == rest);
  }

  // The Windows layer's splice of a put gives the text Apply gives. (A text
  // the services read otherwise it edits through Apply itself.)
  if (!remove && ServicesReadAlike(text)) {
    const std::optional<string> spliced = SplicedPut(text, section, key, value);
    if (spliced) FUZZ_CHECK(*spliced == after);
  }
  return 0;
}
