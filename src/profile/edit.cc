// SPDX-License-Identifier: MIT
#include "profile/edit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/ascii.h"
#include "profile/line_reader.h"

namespace zaridere::profile {

using std::string_view;
// Turns edits to one section, or a full set of its lines, into the bytes of a new profile text.
// Apply tries Splicer first when the index calls the text canonical: it collects the edits as ops,
// copies the stretches between them and, where it can, derives the new index from the old one. A
// deletion or a text that is not canonical goes to Model, which parses the whole text and writes
// it out again. FindSpliceSite and SpliceSection work without an index and are called in that
// order with the same text and section name.
constexpr size_t npos = string_view::npos;
using detail::Kind;
using detail::Line;
using detail::LineReader;

namespace {

// The whole text as sections of keys, for edits that a splice cannot make
// (deletions, and texts that are not in the written form).
class Model {
 public:
  explicit Model(string_view text) {
    // Keys ahead of the first header need a section to land in, so back() below is valid even when
    // the text opens with a key. Sections and keys are views, not copies, so the text must stay
    // alive until Serialize is done.
    sections_.push_back({{}, {}});
    LineReader reader(text);
    Line line;
    while (reader.Next(&line)) {
      if (line.kind == Kind::kHeader) {
        sections_.push_back({line.name, {}});
      } else if (line.kind == Kind::kKey) {
        sections_.back().keys.push_back(
            {line.name, line.value, line.has_value});
      }
    }
  }

  // Answers whether the model changed. The first section and the first key that match are the ones
  // edited, so deleting a section that occurs twice leaves the second one in place.
  bool Apply(string_view section, const char* key, const char* value) {
    Section* s = Find(section);
    if (key == nullptr) {
      if (s == nullptr) return false;
      // Section 0 is emptied but stays in the vector. If it were erased, the next named section
      // would take its place and be treated as the part without a header.
      if (s == &sections_[0]) {
        if (s->keys.empty()) return false;
        s->keys.clear();
        return true;
      }
      sections_.erase(sections_.begin() + (s - sections_.data()));
      return true;
    }
    string_view name = Trim(key);
    Entry* e = nullptr;
    if (s != nullptr) {
      for (Entry& k : s->keys) {
        if (NamesEqual(k.name, name)) {
          e = &k;
          break;
        }
      }
    }
    if (value == nullptr) {
      if (e == nullptr) return false;
      s->keys.erase(s->keys.begin() + (e - s->keys.data()));
      return true;
    }
    string_view v = TrimLeading(value);
    if (e != nullptr) {
      // A key without a value differs from one with an empty value: setting "k" to an empty text
      // is a change and gives "k=".
      if (e->has_value && e->value == v) return false;
      e->value = v;
      e->has_value = true;
      return true;
    }
    if (s == nullptr) {
      // The push may move the whole vector, so s is taken again afterwards. No key pointer can go
      // stale, because e is null when the section was missing.
      sections_.push_back({TrimLeading(section), {}});
      s = &sections_.back();
    }
    s->keys.push_back({TrimLeading(key), v, true});
    return true;
  }

  void Serialize(Edited* out) const {
    size_t total = 0;
    for (const Section& s : sections_) {
      if (!s.name.empty()) total += s.name.size() + 4;
      for (const Entry& k : s.keys) {
        total += k.name.size() + 2 + (k.has_value ? k.value.size() + 1 : 0);
      }
    }
    out->bytes.reset(new char[total > 0 ? total : 1]);
    out->size = total;
    char* p = out->bytes.get();
    auto put = [&](string_view s) {
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    for (const Section& s : sections_) {
      if (!s.name.empty()) {
        put("[");
        put(s.name);
        put("]\r\n");
      }
      for (const Entry& k : s.keys) {
        put(k.name);
        if (k.has_value) {
          put("=");
          put(k.value);
        }
        put("\r\n");
      }
    }
  }

 private:
  struct Entry {
    string_view name;
    string_view value;
    bool has_value;
  };
  struct Section {
    string_view name;  // empty only for the part before the first header
    std::vector<Entry> keys;
  };

  Section* Find(string_view name) {
    name = Trim(name);
    for (Section& s : sections_) {
      if (NamesEqual(s.name, name)) return &s;
    }
    return nullptr;
  }

  std::vector<Section> sections_;  // [0] is the part before the first header
};

}  // namespace

// Splices replaced and added key lines into a text in the written form, and
// carries its index over to the result.
class Splicer {
 public:
  Splicer(string_view text, const Index& index, string_view section)
      : text_(text), index_(index) {
    // Null means that the section is missing, and Write then adds a header. Otherwise this points
    // into the index's own sections, so the index must outlive the Splicer unchanged.
    section_ = index.FindSection(text, Trim(section));
    new_section_name_ = TrimLeading(section);
  }

  // False when the edit needs the whole model (a deletion).
  bool Add(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return false;
    string_view name = Trim(key);
    string_view v = TrimLeading(value);
    // A later edit of the same key overwrites the pending value. This keeps one op per key, so no
    // two ops replace the same line, which Write relies on when it copies the text between them.
    for (Op& op : ops_) {
      if (NamesEqual(op.match, name)) {
        op.value = v;
        return true;
      }
    }
    uint32_t ordinal = index_.KeyOrdinal(text_, section_, name);
    if (ordinal != UINT32_MAX) {
      Index::Key k = index_.Resolve(ordinal);
      if (k.has_value && text_.substr(k.value_off, k.value_len) == v) {
        return true;
      }
      ops_.push_back({k.line_start, k.line_end - k.line_start, name,
                      text_.substr(k.name_off, k.name_len), v, ordinal, k});
      return true;
    }
    // A new key removes nothing and is inserted behind the section's last line, or at the end of
    // the text when the section is missing too.
    size_t at = section_ != nullptr ? section_->body_end : text_.size();
    ops_.push_back({at, 0, name, TrimLeading(key), v, UINT32_MAX, {}});
    return true;
  }

  // An op may have returned to the old value: with k=1 in the text, the edits k=2 and k=1 leave
  // one op whose value is 1 again, and nothing needs writing.
  bool changed() const {
    for (const Op& op : ops_) {
      if (op.ordinal == UINT32_MAX ||
          text_.substr(op.existing.value_off, op.existing.value_len) !=
              op.value ||
          !op.existing.has_value) {
        return true;
      }
    }
    return false;
  }

  void Write(Edited* out) {
    // Write walks the text once from front to back, so the ops must be in text order. New keys
    // share one position, and the stable sort keeps them in the order they were added.
    std::stable_sort(ops_.begin(), ops_.end(),
                     [](const Op& a, const Op& b) { return a.at < b.at; });
    bool header = section_ == nullptr;
    size_t total = text_.size();
    bool canonical = index_.canonical();
    if (header) {
      total += new_section_name_.size() + 4;
      // The new lines must be in the written form as well for the index to be carried over. A name
      // or value with a trailing blank is still written as given, but the result then gets no
      // index.
      canonical &= !new_section_name_.empty() &&
                   Trim(new_section_name_).size() == new_section_name_.size();
    }
    for (Op& op : ops_) {
      op.length = op.spelling.size() + 1 + op.value.size() + 2;
      // The difference may wrap below zero, and the sum still comes out right: replacing "k=10" by
      // "k=1" writes 5 bytes for 6 and takes one off the total.
      total += op.length - op.removed;
      canonical &= op.spelling.size() == TrimLeading(op.spelling).size() &&
                   Trim(op.spelling).size() == op.spelling.size() &&
                   (op.value.empty() || !IsBlank(op.value.back())) &&
                   !op.spelling.empty();
    }
    out->bytes.reset(new char[total > 0 ? total : 1]);
    out->size = total;
    char* base = out->bytes.get();
    char* p = base;
    auto put = [&](string_view s) {
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    size_t from = 0;
    size_t header_at = npos;
    for (Op& op : ops_) {
      put(text_.substr(from, op.at - from));
      // When the section is new, its ops all lie at the end of the text, so the header goes in
      // once before the first of them. This needs at least one op, which changed() has established
      // before Write is called.
      if (header && header_at == npos) {
        header_at = static_cast<size_t>(p - base);
        put("[");
        put(new_section_name_);
        put("]\r\n");
      }
      op.new_start = static_cast<size_t>(p - base);
      put(op.spelling);
      put("=");
      put(op.value);
      put("\r\n");
      from = op.at + op.removed;
    }
    put(text_.substr(from));
    if (canonical && !index_.partial()) out->index = CarryIndex(header_at);
  }

 private:
  struct Op {
    size_t at;       // where in the old text
    size_t removed;  // bytes of the old text it replaces
    string_view match;
    string_view spelling;
    string_view value;
    uint32_t ordinal;  // of the key it replaces; UINT32_MAX: a new key
    Index::Key existing;
    size_t length = 0;     // bytes it writes
    size_t new_start = 0;  // where its line starts in the new text
  };

  // How far a position of the old text moves. Lines that start where a key
  // is added move behind it.
  size_t Moved(size_t position) const {
    // With 5 bytes inserted at 20, a header that started at 20 moves to 25. With a line replaced
    // at 20, position 20 stays and what follows moves by the difference in length.
    int64_t delta = 0;
    for (const Op& op : ops_) {
      if (op.at < position || (op.at == position && op.removed == 0)) {
        delta +=
            static_cast<int64_t>(op.length) - static_cast<int64_t>(op.removed);
      }
    }
    if (section_ == nullptr && !ops_.empty() && position >= text_.size()) {
      delta += static_cast<int64_t>(new_section_name_.size() + 4);
    }
    return static_cast<size_t>(static_cast<int64_t>(position) + delta);
  }

  // Needs the length and new_start that Write has set in the ops. Sections and keys keep their
  // ordinals and new ones are appended, because key hashes are built from the section's ordinal
  // and table entries refer to ordinals.
  std::unique_ptr<Index> CarryIndex(size_t header_at) {
    // The table of names is shared until a new name goes in; the keys are
    // moved in one pass.
    auto index = std::make_unique<Index>();
    index->sections_ = index_.sections_;
    index->table_ = index_.table_;
    index->used_ = index_.used_;
    index->canonical_ = true;
    bool replaces_only = section_ != nullptr;
    for (const Op& op : ops_) replaces_only &= op.ordinal != UINT32_MAX;
    // Writes that only replace lines share the keys and note what moved;
    // the bound keeps a lookup's cost and the notes' memory small.
    constexpr size_t kMaxNotes = 48;
    std::vector<Index::Key>* keys = nullptr;
    if (replaces_only &&
        index_.patches_.size() + index_.shifts_.size() + 2 * ops_.size() <=
            kMaxNotes) {
      index->keys_ = index_.keys_;
      index->patches_ = index_.patches_;
      index->shifts_ = index_.shifts_;
      for (const Op& op : ops_) {
        // The shift is noted at the line's start in the shared keys, not at its place in the
        // present text, which earlier shifts may have moved.
        size_t base_start = (*index_.keys_)[op.ordinal].line_start;
        int64_t delta =
            static_cast<int64_t>(op.length) - static_cast<int64_t>(op.removed);
        if (delta != 0) index->shifts_.push_back({base_start, delta});
        // The patch holds distances from the start of the line rather than text positions: for
        // "abc=42" they are 0 for the name, 8 for the line's length, 4 for the value and 2 for its
        // length.
        Index::Patch patch{op.ordinal,      0,
                           op.length,       op.spelling.size() + 1,
                           op.value.size(), true};
        bool replaced = false;
        // A key has at most one patch, and the newest wins, while shifts pile up with each write
        // that changes a length. Once the bound is passed, the other branch builds a fresh list.
        for (Index::Patch& p : index->patches_) {
          if (p.ordinal == op.ordinal) {
            p = patch;
            replaced = true;
          }
        }
        if (!replaced) index->patches_.push_back(patch);
      }
    } else {
      auto moved = std::make_shared<std::vector<Index::Key>>();
      moved->reserve(index_.keys_->size() + ops_.size());
      for (uint32_t i = 0; i < index_.keys_->size(); ++i) {
        // Resolve takes in the old patches and shifts, so the new list starts without notes. For a
        // replaced key just the start is right after this pass; its other offsets are set again in
        // the last loop.
        Index::Key k = index_.Resolve(i);
        size_t start = Moved(k.line_start);
        size_t shift = start - k.line_start;  // wraps for a move back
        k.line_start = start;
        k.line_end += shift;
        k.name_off += shift;
        k.value_off += shift;
        moved->push_back(k);
      }
      keys = moved.get();
      index->keys_ = std::move(moved);
    }
    // section_ points into the old index, so its position is worked out there and used on the
    // copied sections.
    size_t mine = section_ != nullptr
                      ? static_cast<size_t>(section_ - index_.sections_.data())
                      : npos;
    for (size_t i = 0; i < index->sections_.size(); ++i) {
      Index::Section& s = index->sections_[i];
      if (s.header_start != npos) {
        s.header_start = Moved(s.header_start);
        s.name_off = s.header_start + 1;  // the written form: "[name]"
      }
      if (i == mine) {
        size_t end = s.body_end;
        int64_t delta = 0;
        for (const Op& op : ops_) {
          if (op.at < end || (op.at == end && op.removed == 0)) {
            delta += static_cast<int64_t>(op.length) -
                     static_cast<int64_t>(op.removed);
          }
        }
        s.body_end = static_cast<size_t>(static_cast<int64_t>(end) + delta);
      } else {
        // Keys added at a section's end belong to it, not to the next one.
        int64_t delta = 0;
        // When a new section is added, the ops lie exactly at the last section's body_end. The
        // strict comparison keeps that section from growing over the new one.
        for (const Op& op : ops_) {
          if (op.at < s.body_end) {
            delta += static_cast<int64_t>(op.length) -
                     static_cast<int64_t>(op.removed);
          }
        }
        s.body_end =
            static_cast<size_t>(static_cast<int64_t>(s.body_end) + delta);
      }
    }
    uint32_t ordinal;
    if (section_ != nullptr) {
      ordinal = static_cast<uint32_t>(section_ - index_.sections_.data());
    } else {
      ordinal = static_cast<uint32_t>(index->sections_.size());
      // For "[ab]" at 100 with one key k=1, the header takes 6 bytes and the key 5, so the body
      // ends at 111.
      size_t end = header_at + new_section_name_.size() + 4;
      for (const Op& op : ops_) end += op.length;
      index->sections_.push_back(
          {header_at, header_at + 1, new_section_name_.size(), end});
      // Sections are hashed under UINT32_MAX in place of a section ordinal, keys under the ordinal
      // of their own section.
      index->Insert(index->KeyHash(UINT32_MAX, Trim(new_section_name_)),
                    ordinal, true);
    }
    // The shared keys must not be written to, since the old index still uses them; the patches and
    // shifts already say what changed.
    if (keys == nullptr) return index;
    for (const Op& op : ops_) {
      Index::Key* k;
      if (op.ordinal != UINT32_MAX) {
        k = &(*keys)[op.ordinal];
      } else {
        // A new key goes to the end of the list even if its line lies in the middle of the text,
        // so the order of the keys is not the order of the lines.
        keys->push_back({});
        k = &keys->back();
        k->section = ordinal;
        k->name_len = static_cast<uint32_t>(op.spelling.size());
        index->Insert(index->KeyHash(ordinal, op.match),
                      static_cast<uint32_t>(keys->size() - 1), false);
      }
      k->line_start = op.new_start;
      k->line_end = op.new_start + op.length;
      k->name_off = op.new_start;
      k->value_off = op.new_start + op.spelling.size() + 1;
      k->value_len = op.value.size();
      k->has_value = true;
    }
    return index;
  }

  string_view text_;
  const Index& index_;
  const Index::Section* section_;
  string_view new_section_name_;
  std::vector<Op> ops_;
};

bool Apply(string_view text, const Index& index, string_view section,
           const Edit* edits, size_t count, Edited* out) {
  if (index.canonical()) {
    Splicer splicer(text, index, section);
    bool spliced = true;
    for (size_t i = 0; i < count && spliced; ++i) {
      spliced = splicer.Add(edits[i].key, edits[i].value);
    }
    // Nothing has been written when a deletion stops the splicer, so its ops are dropped and Model
    // applies the whole batch from the first edit.
    if (spliced) {
      if (!splicer.changed()) return false;
      splicer.Write(out);
      return true;
    }
  }
  Model model(text);
  bool changed = false;
  for (size_t i = 0; i < count; ++i) {
    changed |= model.Apply(section, edits[i].key, edits[i].value);
  }
  // A text that is not in the written form is left as it is unless some edit changes it.
  if (!changed) return false;
  model.Serialize(out);
  return true;
}

bool FindSpliceSite(string_view text, string_view section, SpliceSite* site) {
  *site = SpliceSite{};
  auto ascii = [](string_view s, bool breaks) {
    for (char c : s) {
      // Plain char may be signed, and bytes from 0x80 up would then compare as negative. Tabs and
      // other control characters are refused; line breaks pass in the text but not in the
      // section's name.
      const unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 || u > 0x7E) && !(breaks && (c == '\r' || c == '\n'))) {
        return false;
      }
    }
    return true;
  };
  if (section.empty() || Trim(section).size() != section.size() ||
      !ascii(section, false) || !ascii(text, true)) {
    return false;
  }
  LineReader reader(text);
  Line line;
  bool closed = false;
  // The loop goes on after the section is closed, because an unnamed line further down still rules
  // the text out. For section "a" in "[a]", "k=1", "[b]", body is 5 and body_end 10. When the
  // answer is false, *site may be half filled.
  while (reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      if (site->found && !closed) {
        site->body_end = line.start;
        closed = true;
      } else if (!site->found && NamesEqual(line.name, section)) {
        site->found = true;
        site->body = line.end;
      }
    } else if (line.name.empty()) {
      return false;
    }
  }
  if (!reader.canonical()) return false;
  if (site->found && !closed) site->body_end = text.size();
  return true;
}

bool SpliceSection(string_view text, const SpliceSite& site,
                   string_view section, const KeyLine* lines, size_t count,
                   Edited* out) {
  // Three bytes a line are for "=", CR and LF. Putting k=12 in place of k=1 in a 15-byte text with
  // 5 bytes before and 5 after the body gives 5 + 6 + 5 = 16. With no lines, the section keeps or
  // gains a bare header.
  size_t body = 0;
  for (size_t i = 0; i < count; ++i) {
    body += lines[i].name.size() + lines[i].value.size() + 3;
  }
  const size_t head = site.found ? site.body : text.size();
  const size_t tail = site.found ? text.size() - site.body_end : 0;
  const size_t header = site.found ? 0 : section.size() + 4;
  out->index = nullptr;
  out->size = head + header + body + tail;
  // The spare byte is not counted in size. On failure bytes is null although size is already set,
  // so the result must be checked first.
  out->bytes.reset(new (std::nothrow) char[out->size + 1]);
  if (out->bytes == nullptr) return false;
  char* at = out->bytes.get();
  auto put = [&at](string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  put(text.substr(0, head));
  if (!site.found) {
    put("[");
    put(section);
    put("]\r\n");
  }
  for (size_t i = 0; i < count; ++i) {
    put(lines[i].name);
    put("=");
    put(lines[i].value);
    put("\r\n");
  }
  if (site.found) put(text.substr(site.body_end, tail));
  return true;
}

}  // namespace zaridere::profile
