// SPDX-License-Identifier: MIT
#include "platform/posix/profile_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/ascii.h"

namespace zaridere::platform::profile_text {

using std::string_view;
constexpr size_t npos = string_view::npos;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A';
}

string_view TrimLeading(string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

string_view TrimTrailing(string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

namespace {

// A name or value as the services keep it: up to its first NUL.
string_view CString(string_view s) {
  const void* nul = std::memchr(s.data(), '\0', s.size());
  return nul == nullptr
             ? s
             : s.substr(0, static_cast<size_t>(static_cast<const char*>(nul) -
                                               s.data()));
}

uint64_t FoldedHash(string_view name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded bytes
  for (char c : name) {
    h ^= static_cast<unsigned char>(LowerAscii(c));
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Finds the CR, LF and NUL bytes of a buffer, front to back, 64 bytes at a
// time, so that long values are crossed quickly.
class BreakFinder {
 public:
  BreakFinder(const char* base, const char* end) : base_(base), end_(end) {}

  // The first CR, LF or NUL at or after p (p moves forward only), or end.
  const char* Find(const char* p) {
    size_t offset = static_cast<size_t>(p - base_);
    for (;;) {
      size_t block = offset & ~size_t{63};
      if (block != block_) Load(block);
      uint64_t ahead = mask_ & (~uint64_t{0} << (offset & 63));
      if (ahead != 0) return base_ + block + __builtin_ctzll(ahead);
      offset = block + 64;
      if (base_ + offset >= end_) return end_;
    }
  }

 private:
  void Load(size_t block) {
    block_ = block;
    const char* p = base_ + block;
    mask_ = 0;
#if defined(__SSE2__)
    if (end_ - p >= 64) {
      const __m128i lf = _mm_set1_epi8('\n');
      const __m128i cr = _mm_set1_epi8('\r');
      const __m128i zero = _mm_setzero_si128();
      for (int i = 0; i < 4; ++i) {
        __m128i chunk =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)),
            _mm_cmpeq_epi8(chunk, zero));
        mask_ |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(hit))}
                 << (16 * i);
      }
      return;
    }
#endif
    size_t n = end_ - p < 64 ? static_cast<size_t>(end_ - p) : 64;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n' || p[i] == '\r' || p[i] == '\0') {
        mask_ |= uint64_t{1} << i;
      }
    }
  }

  const char* base_;
  const char* end_;
  size_t block_ = ~size_t{0};
  uint64_t mask_ = 0;
};

enum class Kind { kHeader, kKey, kDropped };

// One non-blank line, read as the services read it.
struct Line {
  Kind kind;
  size_t start;  // first byte of the line
  size_t end;    // after its line end
  string_view name;
  string_view value;  // kKey with has_value only
  bool has_value = false;
  bool canonical = false;  // written again, it would read the same bytes
};

// Walks the lines of a text, classifying each. Also tells whether the text
// is canonical: every line in its written form and ending in CR LF.
class LineReader {
 public:
  explicit LineReader(string_view text)
      : text_(text), finder_(text.data(), text.data() + text.size()) {}

  bool Next(Line* line) {
    const char* base = text_.data();
    size_t n = text_.size();
    while (pos_ < n) {
      size_t start = pos_;
      bool has_nul = false;
      const char* p = base + start;
      const char* brk;
      for (;;) {
        brk = finder_.Find(p);
        if (brk == base + n || *brk != '\0') break;
        has_nul = true;
        p = brk + 1;
      }
      size_t line_end = static_cast<size_t>(brk - base);
      size_t next = line_end;
      while (next < n && (base[next] == '\r' || base[next] == '\n')) ++next;
      pos_ = next;
      bool crlf = next - line_end == 2 && base[line_end] == '\r';
      string_view raw = text_.substr(start, line_end - start);
      string_view lead =
          raw.empty() || !IsBlank(raw[0]) ? raw : TrimLeading(raw);
      if (lead.empty()) {
        canonical_ = false;
        continue;
      }
      if (skipping_ && lead[0] != '[' && !MayBeWanted(lead)) {
        // A key line the caller has no use for: only what the next line's
        // reading depends on is kept (whether this key's name is empty).
        prev_key_ = true;
        prev_key_empty_ = lead[0] == '=' || lead[0] == '\0';
        continue;
      }
      string_view t =
          IsBlank(lead.back()) ? TrimTrailing(lead) : lead;  // mostly none
      bool trimmed = t.size() == raw.size();
      line->start = start;
      line->end = next;
      line->has_value = false;
      line->value = {};
      if (t[0] == '[') {
        size_t close = t.rfind(']');
        if (close != npos && close > 0) {
          string_view inner = t.substr(1, close - 1);
          string_view name = TrimTrailing(TrimLeading(inner));
          line->kind = Kind::kHeader;
          line->name = has_nul ? CString(name) : name;
          line->canonical = crlf && trimmed && !has_nul &&
                            close + 1 == t.size() && !name.empty() &&
                            name.size() == inner.size();
          prev_key_ = false;
          canonical_ &= line->canonical;
          return true;
        }
      }
      size_t eq = t.find('=');
      string_view raw_name = eq == npos ? t : TrimTrailing(t.substr(0, eq));
      if (raw_name.empty() && prev_key_ && prev_key_empty_) {
        line->kind = Kind::kDropped;
        line->canonical = false;
        canonical_ = false;
        return true;
      }
      line->kind = Kind::kKey;
      line->name = has_nul ? CString(raw_name) : raw_name;
      bool spaced = false;
      if (eq != npos) {
        string_view raw_value = t.substr(eq + 1);
        string_view value = TrimLeading(raw_value);
        line->has_value = true;
        line->value = has_nul ? CString(value) : value;
        spaced = raw_name.size() != eq || value.size() != raw_value.size();
      }
      line->canonical = crlf && trimmed && !has_nul && !spaced;
      prev_key_ = true;
      prev_key_empty_ = line->name.empty();
      canonical_ &= line->canonical;
      return true;
    }
    return false;
  }

  // Whether every line is in the written form; meaningless once lines were
  // skipped.
  bool canonical() const { return canonical_; }

  // From the next line on, key lines that cannot be named one of `names`
  // (count 0: any line) are passed over without being read further, so that
  // a lookup reads only the lines that may be what it looks for.
  void SkipAllBut(const string_view* names, size_t count) {
    skipping_ = true;
    names_ = names;
    count_ = count;
  }
  void SkipNone() { skipping_ = false; }

 private:
  // Whether a key line, without its leading blanks, may be named one of
  // names_: it starts with the name, which ends there (the name is trimmed
  // and ends at a NUL, and '=' ends it).
  bool MayBeWanted(string_view lead) const {
    for (size_t i = 0; i < count_; ++i) {
      string_view name = names_[i];
      size_t n = name.size();
      // The character after the name and its last one first: names that
      // share a prefix mostly differ at their end.
      if (lead.size() < n) continue;
      if (lead.size() > n) {
        char after = lead[n];
        if (after != '=' && after != '\0' && !IsBlank(after)) continue;
      }
      if (LowerAscii(lead[n - 1]) != LowerAscii(name[n - 1]) ||
          !EqualsIgnoringAsciiCase(lead.substr(0, n), name)) {
        continue;
      }
      return true;
    }
    return false;
  }

  string_view text_;
  BreakFinder finder_;
  bool skipping_ = false;
  const string_view* names_ = nullptr;
  size_t count_ = 0;
  size_t pos_ = 0;
  bool prev_key_ = false;
  bool prev_key_empty_ = false;
  bool canonical_ = true;
};

}  // namespace

string_view Trim(string_view s) { return TrimTrailing(TrimLeading(s)); }

bool NamesEqual(string_view a, string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

string_view StripQuotes(string_view v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

bool BreaksLines(string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(c, cr)))) {
      return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Encodings.

namespace {

// The characters of the bytes 0x80 to 0x9F in Windows-1252; the undefined
// ones stand for the C1 control of the same number.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t CharOfByte(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
}

// The byte of a character, or -1 when 1252 has none.
int ByteOfChar(uint32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return 0x80 + i;
  }
  return -1;
}

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads one character of UTF-8 at s[*i] and moves past it. Answers the
// character, or -1 with *i past the longest valid beginning of one.
// `surrogates` accepts three-byte forms of U+D800 to U+DFFF (our own text
// of UTF-16 files).
int64_t NextChar(string_view s, size_t* i, bool surrogates) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(*i);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  size_t len = c >= 0xF0 && c <= 0xF4   ? 4
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xC2 && c <= 0xDF ? 2
                                        : 0;
  if (len == 0) {
    ++*i;
    return -1;
  }
  uint32_t value = c & (0x7F >> len);
  size_t k = 1;
  for (; k < len && *i + k < s.size(); ++k) {
    unsigned char t = b(*i + k);
    bool ok = (t & 0xC0) == 0x80;
    if (k == 1) {
      if (c == 0xE0) ok = ok && t >= 0xA0;
      if (c == 0xED && !surrogates) ok = ok && t < 0xA0;
      if (c == 0xF0) ok = ok && t >= 0x90;
      if (c == 0xF4) ok = ok && t < 0x90;
    }
    if (!ok) break;
    value = (value << 6) | (t & 0x3F);
  }
  *i += k;
  return k == len ? static_cast<int64_t>(value) : -1;
}

void AppendUnit(uint32_t unit, bool big_endian, std::string* out) {
  char lo = static_cast<char>(unit & 0xFF);
  char hi = static_cast<char>(unit >> 8);
  out->push_back(big_endian ? hi : lo);
  out->push_back(big_endian ? lo : hi);
}

}  // namespace

Encoding DetectEncoding(string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return Encoding::kUtf8;
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    return Encoding::kUtf16Le;
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    return Encoding::kUtf16Be;
  }
  return Encoding::kAnsi;
}

std::string Decode(string_view bytes, Encoding encoding) {
  std::string text;
  if (encoding == Encoding::kAnsi) return std::string(bytes);
  if (encoding == Encoding::kUtf8) {
    bytes.remove_prefix(3);
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
      size_t from = i;
      int64_t c = NextChar(bytes, &i, false);
      if (c < 0) {
        AppendUtf8(0xFFFD, &text);
      } else {
        text.append(bytes.substr(from, i - from));
      }
    }
    return text;
  }
  bool big = encoding == Encoding::kUtf16Be;
  bytes.remove_prefix(2);
  text.reserve(bytes.size());
  auto unit = [&](size_t k) -> uint32_t {
    unsigned char a = static_cast<unsigned char>(bytes[k]);
    // An odd last byte is read as a unit of its own.
    unsigned char b =
        k + 1 < bytes.size() ? static_cast<unsigned char>(bytes[k + 1]) : 0;
    return big ? (uint32_t{a} << 8) | b : (uint32_t{b} << 8) | a;
  };
  for (size_t k = 0; k < bytes.size(); k += 2) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u < 0xDC00 && k + 3 < bytes.size()) {
      uint32_t low = unit(k + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &text);
        k += 2;
        continue;
      }
    }
    AppendUtf8(u, &text);  // a lone surrogate stays, in three bytes
  }
  return text;
}

std::string Encode(string_view text, Encoding encoding) {
  std::string out;
  switch (encoding) {
    case Encoding::kAnsi:
      return std::string(text);
    case Encoding::kUtf8:
      out.reserve(text.size() + 3);
      out = "\xEF\xBB\xBF";
      out.append(text);
      return out;
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be:
      break;
  }
  bool big = encoding == Encoding::kUtf16Be;
  out.reserve(2 * text.size() + 2);
  AppendUnit(0xFEFF, big, &out);
  for (size_t i = 0; i < text.size();) {
    int64_t c = NextChar(text, &i, true);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x10000) {
      AppendUnit(0xD800 + ((c - 0x10000) >> 10), big, &out);
      AppendUnit(0xDC00 + ((c - 0x10000) & 0x3FF), big, &out);
    } else {
      AppendUnit(static_cast<uint32_t>(c), big, &out);
    }
  }
  return out;
}

std::string AnsiToText(string_view ansi) {
  std::string text;
  text.reserve(ansi.size());
  for (char c : ansi)
    AppendUtf8(CharOfByte(static_cast<unsigned char>(c)), &text);
  return text;
}

std::string TextToAnsi(string_view text) {
  std::string ansi;
  ansi.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int64_t c = NextChar(text, &i, true);
    int byte = c < 0 ? -1 : ByteOfChar(static_cast<uint32_t>(c));
    if (byte >= 0) {
      ansi.push_back(static_cast<char>(byte));
    } else {
      // One '?' per UTF-16 unit, as the services convert.
      ansi.append(c >= 0x10000 ? "??" : "?");
    }
  }
  return ansi;
}

// ---------------------------------------------------------------------------
// The index.

uint64_t Index::KeyHash(uint32_t section, string_view name) const {
  return Mix(FoldedHash(name) ^ (uint64_t{section} * 0x9E3779B97F4A7C15ull));
}

void Index::Rehash(size_t capacity) {
  auto table = std::make_shared<std::vector<Slot>>(capacity, Slot{0, 0});
  size_t mask = capacity - 1;
  if (table_ != nullptr) {
    for (const Slot& slot : *table_) {
      if (slot.entry == 0) continue;
      size_t at = slot.hash & mask;
      while ((*table)[at].entry != 0) at = (at + 1) & mask;
      (*table)[at] = slot;
    }
  }
  table_ = std::move(table);
}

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
  keys_ = keys;
  size_t capacity = 16;
  while (capacity * 3 < (lines + 2) * 4) capacity *= 2;
  Rehash(capacity);
  LineReader reader(text);
  sections_.push_back({npos, 0, 0, 0});
  Insert(KeyHash(UINT32_MAX, ""), 0, true);
  // The section whose keys are being read when it is the first of its
  // name (and the one wanted); UINT32_MAX while in another.
  uint32_t current =
      wanted == nullptr || wanted->section.empty() ? 0 : UINT32_MAX;
  Line line;
  while (reader.Next(&line)) {
    if (line.kind == Kind::kHeader) {
      current = UINT32_MAX;
      if (wanted != nullptr && !NamesEqual(line.name, wanted->section)) {
        continue;
      }
      uint64_t hash = KeyHash(UINT32_MAX, line.name);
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
  canonical_ = reader.canonical();
}

uint32_t Index::Lookup(string_view text, uint64_t hash, uint32_t section,
                       string_view name) const {
  if (table_ == nullptr) return 0;
  const std::vector<Slot>& table = *table_;
  size_t mask = table.size() - 1;
  bool want_section = section == UINT32_MAX;
  for (size_t at = hash & mask; table[at].entry != 0; at = (at + 1) & mask) {
    const Slot& slot = table[at];
    if (slot.hash != hash) continue;
    bool is_section = (slot.entry & 0x80000000u) != 0;
    if (is_section != want_section) continue;
    uint32_t entry = (slot.entry & 0x7FFFFFFFu) - 1;
    if (is_section) {
      const Section& s = sections_[entry];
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

const Index::Section* Index::FindSection(string_view text,
                                         string_view name) const {
  uint32_t found = Lookup(text, KeyHash(UINT32_MAX, name), UINT32_MAX, name);
  return found == 0 ? nullptr : &sections_[(found & 0x7FFFFFFFu) - 1];
}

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

Index::Key Index::Resolve(uint32_t ordinal) const {
  Key k = (*keys_)[ordinal];
  if (shifts_.empty() && patches_.empty()) return k;
  int64_t delta = 0;
  for (const Shift& s : shifts_) {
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
  size_t shift = start - k.line_start;  // wraps for a move back
  k.line_start = start;
  k.line_end += shift;
  k.name_off += shift;
  k.value_off += shift;
  return k;
}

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
    from = p + 1;
  }
  return false;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The first position p in [from, end) where `name` (not empty) stands in
// the text, compared without regard to ASCII case. Its first, middle and
// last bytes are looked for sixteen positions at a time.
size_t FindName(string_view text, size_t from, size_t end, string_view name) {
  size_t n = name.size();
  if (text.size() < n) return npos;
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
  for (; p + 16 <= stop; p += 16) {
    const char* at = base + p;
    __m128i hit =
        _mm_and_si128(_mm_and_si128(is(at, f0, f1), is(at + n - 1, l0, l1)),
                      is(at + mid, m0, m1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      size_t q = p + static_cast<size_t>(__builtin_ctz(mask));
      if (EqualsIgnoringAsciiCase(text.substr(q, n), name)) return q;
      mask &= mask - 1;
    }
  }
#endif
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
  size_t end = NextHeader(text, body, &line) ? line.start : text.size();
  for (size_t i = 0; i < count; ++i) {
    for (size_t p = body; (p = FindName(text, p, end, keys[i])) != npos; ++p) {
      size_t start = LineStartBefore(text, p);
      if (start == npos || !LineAt(text, start, &line) ||
          line.kind != Kind::kKey || !NamesEqual(line.name, keys[i])) {
        continue;
      }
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

// ---------------------------------------------------------------------------
// Edits.

namespace {

// The whole text as sections of keys, for edits that a splice cannot make
// (deletions, and texts that are not in the written form).
class Model {
 public:
  explicit Model(string_view text) {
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

  bool Apply(string_view section, const char* key, const char* value) {
    Section* s = Find(section);
    if (key == nullptr) {
      if (s == nullptr) return false;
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
      if (e->has_value && e->value == v) return false;
      e->value = v;
      e->has_value = true;
      return true;
    }
    if (s == nullptr) {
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
        if (Blank(k)) continue;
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
        if (Blank(k)) continue;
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
    string_view name;
    std::vector<Entry> keys;
  };

  // A key that is only a NUL-led line: the services write it as an empty
  // line, which their next read of the file drops, so a put (two writes on
  // Windows) leaves nothing of it. It goes at once here.
  static bool Blank(const Entry& k) { return k.name.empty() && !k.has_value; }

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
    section_ = index.FindSection(text, Trim(section));
    new_section_name_ = TrimLeading(section);
  }

  // False when the edit needs the whole model (a deletion).
  bool Add(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return false;
    string_view name = Trim(key);
    string_view v = TrimLeading(value);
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
    size_t at = section_ != nullptr ? section_->body_end : text_.size();
    ops_.push_back({at, 0, name, TrimLeading(key), v, UINT32_MAX, {}});
    return true;
  }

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
    std::stable_sort(ops_.begin(), ops_.end(),
                     [](const Op& a, const Op& b) { return a.at < b.at; });
    bool header = section_ == nullptr;
    size_t total = text_.size();
    bool canonical = index_.canonical();
    if (header) {
      total += new_section_name_.size() + 4;
      canonical &= !new_section_name_.empty() &&
                   Trim(new_section_name_).size() == new_section_name_.size();
    }
    for (Op& op : ops_) {
      op.length = op.spelling.size() + 1 + op.value.size() + 2;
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
        size_t base_start = (*index_.keys_)[op.ordinal].line_start;
        int64_t delta =
            static_cast<int64_t>(op.length) - static_cast<int64_t>(op.removed);
        if (delta != 0) index->shifts_.push_back({base_start, delta});
        Index::Patch patch{op.ordinal,      0,
                           op.length,       op.spelling.size() + 1,
                           op.value.size(), true};
        bool replaced = false;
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
      size_t end = header_at + new_section_name_.size() + 4;
      for (const Op& op : ops_) end += op.length;
      index->sections_.push_back(
          {header_at, header_at + 1, new_section_name_.size(), end});
      index->Insert(index->KeyHash(UINT32_MAX, Trim(new_section_name_)),
                    ordinal, true);
    }
    if (keys == nullptr) return index;
    for (const Op& op : ops_) {
      Index::Key* k;
      if (op.ordinal != UINT32_MAX) {
        k = &(*keys)[op.ordinal];
      } else {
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
  if (!changed) return false;
  model.Serialize(out);
  return true;
}

}  // namespace zaridere::platform::profile_text
