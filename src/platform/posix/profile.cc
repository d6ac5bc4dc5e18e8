// The profile file service: INI-style files of [section] lines and
// key=value lines, read and written the way the Windows profile services do
// it wherever the library or a person editing a file can tell, and made
// atomic and lost-update-free through atomic_file.
//
// Reading. A line ends at LF or at CR, so CRLF and LF files read alike;
// every line is trimmed of blanks and blank lines are skipped. A line that
// starts with '[' and holds a ']' is a section header whose name ends at the
// last ']'. Any other line is an entry: the first '=' splits it into key and
// value (both trimmed); a line without '=' is a bare entry that has no
// value. Lines before the first header form the section "". Names compare
// without regard to ASCII case; the first section and, in it, the first
// entry of a name win. One outer pair of matching quotes is stripped from
// the value (and from the default) on the way out.
//
// Writing. Every change rewrites the whole file: CRLF line ends, no blank
// lines, every other line kept (comments included) as it stood, trimmed. A
// changed value replaces its line, keeping the file's spelling of the key;
// a new key goes after the last line of its section, a new section at the
// end. Writing a value that is already stored writes nothing. Leading blanks
// of section, key and value are cut; trailing blanks are written as given
// and trimmed again by the reader, which is harmless to the line structure
// and what the Windows profile services do.
//
// Refused writes. A write that would not read back as itself because it
// breaks the line structure fails and changes nothing: CR or LF in the
// section, key or value; ']' in the section (the Windows services accept it
// and the last ']' rule reads it back, but a name that needs that rule is
// one editing slip from another section); '=' in the key; a key that starts
// with '[' (it would become a header) or ';' (a comment line, which key
// listings skip).
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "common/profile_number.h"
#include "platform/posix/atomic_file.h"

namespace zaridere::platform {

namespace {

using std::string_view;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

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

string_view Trim(string_view s) { return TrimTrailing(TrimLeading(s)); }

[[gnu::always_inline]] inline bool SameLetter(char a, char b) {
  return a == b || LowerAscii(a) == LowerAscii(b);
}

bool NamesEqual(string_view a, string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

string_view StripQuotes(string_view v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Finds the CR and LF bytes of a buffer, front to back. It keeps a mask of
// the line ends in one 64-byte block, so that the next line end is usually a
// shift and a count of trailing zeros, and long values are crossed 64 bytes
// at a time.
class BreakFinder {
 public:
  BreakFinder(const char* base, const char* end) : base_(base), end_(end) {}

  // The first CR or LF at or after p (p moves forward only), or end.
  [[gnu::always_inline]] const char* Find(const char* p) {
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
      for (int i = 0; i < 4; ++i) {
        __m128i chunk =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr))));
        mask_ |= uint64_t{hits} << (16 * i);
      }
      return;
    }
#endif
    size_t n = end_ - p < 64 ? static_cast<size_t>(end_ - p) : 64;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n' || p[i] == '\r') mask_ |= uint64_t{1} << i;
    }
  }

  const char* base_;
  const char* end_;
  size_t block_ = ~size_t{0};
  uint64_t mask_ = 0;
};

// Walks the non-blank lines of a file. A line ends at CR LF, LF or CR.
class LineCursor {
 public:
  explicit LineCursor(string_view bytes)
      : base_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        next_(base_),
        breaks_(base_, end_) {}

  // Moves to the next non-blank line; false after the last.
  [[gnu::always_inline]] bool Next() {
    return Next([](const char*, const char*) { return false; });
  }

  // The same, passing over the lines for which skip(first byte, end of the
  // file) answers true without looking at them further.
  template <typename Skip>
  [[gnu::always_inline]] bool Next(Skip&& skip) {
    while (next_ < end_) {
      const char* start = next_;
      const char* brk = breaks_.Find(start);
      next_ = brk;
      if (brk < end_) {
        next_ += (*brk == '\r' && brk + 1 < end_ && brk[1] == '\n') ? 2 : 1;
      }
      if (brk != start && skip(start, end_)) continue;
      text_ = string_view(start, brk - start);
      if (!text_.empty() && (IsBlank(text_.front()) || IsBlank(text_.back()))) {
        text_ = Trim(text_);
      }
      if (!text_.empty()) {
        start_ = start;
        return true;
      }
    }
    return false;
  }

  string_view text() const { return text_; }  // the line, trimmed
  // Offsets of the line's first byte and of the byte after its line end.
  size_t start() const { return start_ - base_; }
  size_t end() const { return next_ - base_; }

 private:
  const char* base_;
  const char* end_;
  const char* next_;
  BreakFinder breaks_;
  const char* start_ = nullptr;
  string_view text_;
};

template <typename Visit>
void ForEachLine(string_view bytes, Visit&& visit) {
  LineCursor cursor(bytes);
  while (cursor.Next() && visit(cursor.text())) {
  }
}

enum class Kind { kHeader, kEntry, kBare };

// One non-blank line, classified.
struct Line {
  string_view text;  // as in the file, trimmed; empty for a line made here
  Kind kind;
  string_view name;      // section name or key, trimmed
  string_view value;     // kEntry only, trimmed
  string_view spelling;  // a made line's name as it is written
};

[[gnu::always_inline]] inline bool HeaderName(string_view text,
                                              string_view* name) {
  if (text[0] != '[') return false;
  size_t close = text.rfind(']');
  if (close == string_view::npos) return false;
  *name = Trim(text.substr(1, close - 1));
  return true;
}

Line Classify(string_view text) {
  Line line{text, Kind::kBare, text, {}, {}};
  if (HeaderName(text, &line.name)) {
    line.kind = Kind::kHeader;
    return line;
  }
  size_t eq = text.find('=');
  if (eq != string_view::npos) {
    line.kind = Kind::kEntry;
    line.name = TrimTrailing(text.substr(0, eq));
    line.value = TrimLeading(text.substr(eq + 1));
  }
  return line;
}

// Tells quickly whether a (trimmed, non-header) line is an entry or a bare
// line of a given name: most lines differ in their first bytes, so this
// avoids classifying every line.
class KeyMatcher {
 public:
  explicit KeyMatcher(string_view key)
      : key_(key), never_(key.find('=') != string_view::npos) {
    size_t n = key.size() < 8 ? key.size() : 8;
    for (size_t i = 0; i < n; ++i) {
      uint64_t byte = static_cast<unsigned char>(key[i]) | 0x20u;
      prefix_ |= byte << (8 * i);
      prefix_mask_ |= uint64_t{0xFF} << (8 * i);
    }
  }

  // Whether a line that starts at p (with no blank first) could be named by
  // the key: its first bytes equal the key's without regard to case. Eight
  // bytes at once, folded with 0x20, which may let others through but never
  // stops a match.
  [[gnu::always_inline]] bool MayStart(const char* p, const char* end) const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (end - p >= 8 && prefix_mask_ != 0) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return ((w | 0x2020202020202020ull) & prefix_mask_) == prefix_;
    }
#else
    (void)p;
    (void)end;
#endif
    return true;
  }

  [[gnu::always_inline]] bool Matches(string_view text) const {
    // A name never holds '=': the first '=' of a line ends it.
    if (never_ || text.size() < key_.size()) return false;
    if (key_.empty()) return text[0] == '=';
    // Names in one file tend to share their first bytes (item1, item2) or
    // their last ones (a_length, b_length): try both ends before the rest.
    size_t last = key_.size() - 1;
    if (!SameLetter(text[last], key_[last]) || !SameLetter(text[0], key_[0])) {
      return false;
    }
    for (size_t i = 1; i < last; ++i) {
      if (text[i] != key_[i] && LowerAscii(text[i]) != LowerAscii(key_[i])) {
        return false;
      }
    }
    if (text.size() == key_.size()) return true;  // a bare line
    string_view rest = TrimLeading(text.substr(key_.size()));
    return !rest.empty() && rest[0] == '=';
  }

 private:
  string_view key_;
  bool never_;
  uint64_t prefix_ = 0;       // the key's first bytes, folded
  uint64_t prefix_mask_ = 0;  // which bytes of a word they fill
};

// Where a section and a key are in a file, as byte offsets of whole lines.
struct Location {
  bool section_found = false;
  size_t header_start = string_view::npos;  // none for the section ""
  size_t body_start = 0;                    // after the header
  size_t body_end = 0;  // where the next header starts, or the end; only
                        // known when no key was asked for or found
  bool key_found = false;
  size_t key_start = 0;
  size_t key_end = 0;  // after the key line's line end
  Line key_line{};
};

// Finds the first section named `section` (the part before the first header
// for "") and in it the first line named by `key`, when one is asked for.
Location Locate(string_view bytes, string_view section, const KeyMatcher* key) {
  Location at;
  bool inside = section.empty();
  at.section_found = inside;
  // Only headers matter outside the section, and inside it only headers and
  // lines that may carry the key; a blank first byte needs a closer look.
  auto skip = [&](const char* p, const char* end) {
    char c = *p;
    if (c == '[' || IsBlank(c)) return false;
    return !inside || key == nullptr || !key->MayStart(p, end);
  };
  LineCursor cursor(bytes);
  while (cursor.Next(skip)) {
    string_view text = cursor.text();
    string_view name;
    if (HeaderName(text, &name)) {
      if (inside) {
        at.body_end = cursor.start();
        return at;
      }
      if (NamesEqual(name, section)) {
        inside = at.section_found = true;
        at.header_start = cursor.start();
        at.body_start = cursor.end();
      }
    } else if (inside && key != nullptr && key->Matches(text)) {
      at.key_found = true;
      at.key_start = cursor.start();
      at.key_end = cursor.end();
      at.key_line = Classify(text);
      return at;
    }
  }
  at.body_end = bytes.size();
  return at;
}

// Calls visit(text) for the non-header lines of the first section named
// `section` until it answers false, passing over the lines for which
// uninteresting(first byte, end of the file) answers true.
template <typename Visit, typename Uninteresting>
void ForEachInSection(string_view bytes, string_view section, Visit&& visit,
                      Uninteresting&& uninteresting) {
  bool inside = section.empty();
  auto skip = [&](const char* p, const char* end) {
    char c = *p;
    if (c == '[' || IsBlank(c)) return false;
    return !inside || uninteresting(p, end);
  };
  LineCursor cursor(bytes);
  while (cursor.Next(skip)) {
    string_view name;
    if (HeaderName(cursor.text(), &name)) {
      if (inside) return;  // the first section of that name ended
      inside = NamesEqual(name, section);
    } else if (inside && !visit(cursor.text())) {
      return;
    }
  }
}

template <typename Visit>
void ForEachInSection(string_view bytes, string_view section, Visit&& visit) {
  ForEachInSection(bytes, section, visit,
                   [](const char*, const char*) { return false; });
}

// The value of the first entry named `key`, or nothing when the section or
// key is missing or the entry has no '='.
std::optional<string_view> FindValue(string_view bytes, string_view section,
                                     string_view key) {
  KeyMatcher matcher(key);
  Location at = Locate(bytes, section, &matcher);
  if (at.key_found && at.key_line.kind == Kind::kEntry) {
    return at.key_line.value;
  }
  return std::nullopt;
}

uint32_t CopyOut(string_view text, char* buf, uint32_t size) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n > 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

// A list of names, each followed by NUL, and one more NUL at the end. When
// it does not fit, size - 2 bytes of it and two NULs; answers the number of
// bytes before the final NUL.
uint32_t CopyList(const std::vector<string_view>& names, char* buf,
                  uint32_t size) {
  size_t total = 0;
  for (string_view n : names) total += n.size() + 1;
  if (size < 2) {
    buf[0] = '\0';
    return 0;
  }
  size_t room = total + 1 <= size ? total : size - 2;
  size_t at = 0;
  for (string_view n : names) {
    if (at >= room) break;
    size_t take = n.size() < room - at ? n.size() : room - at;
    if (take > 0) std::memcpy(buf + at, n.data(), take);
    at += take;
    if (at < room) buf[at++] = '\0';
  }
  buf[at] = '\0';
  if (room < total && at + 1 < size) buf[at + 1] = '\0';
  return static_cast<uint32_t>(at);
}

std::vector<string_view> SectionNames(string_view bytes) {
  std::vector<string_view> names;
  ForEachLine(bytes, [&](string_view text) {
    string_view name;
    if (HeaderName(text, &name) && !name.empty()) names.push_back(name);
    return true;
  });
  return names;
}

// Key listings leave out comments (';'), bare lines and empty names.
std::vector<string_view> KeyNames(string_view bytes, string_view section) {
  std::vector<string_view> names;
  ForEachInSection(bytes, section, [&](string_view text) {
    Line line = Classify(text);
    if (line.kind == Kind::kEntry && !line.name.empty() &&
        line.name[0] != ';') {
      names.push_back(line.name);
    }
    return true;
  });
  return names;
}

string_view DefaultText(const char* def) {
  if (def == nullptr) return {};
  return StripQuotes(TrimTrailing(def));
}

// What a read works on: the file's bytes, or none when it is missing or
// unreadable (a read then answers the default, like for a missing file).
atomic_file::FileImagePtr Snapshot(const char* file) {
  atomic_file::FileImagePtr image;
  if (file != nullptr &&
      atomic_file::ReadImage(file, &image) != kErrorSuccess) {
    image = nullptr;
  }
  return image;
}

string_view BytesOf(const atomic_file::FileImagePtr& image) {
  return image != nullptr ? image->bytes() : string_view();
}

// ---------------------------------------------------------------------------
// Writing.

bool BreaksLines(string_view s) {
  return s.find_first_of("\r\n") != string_view::npos;
}

bool AcceptableSection(string_view section) {
  return !BreaksLines(section) && section.find(']') == string_view::npos;
}

bool AcceptableKey(string_view key) {
  string_view k = TrimLeading(key);
  return !BreaksLines(k) && k.find('=') == string_view::npos &&
         (k.empty() || (k[0] != '[' && k[0] != ';'));
}

bool Acceptable(const char* section, const char* key, const char* value) {
  return section != nullptr && AcceptableSection(section) &&
         (key == nullptr || AcceptableKey(key)) &&
         (value == nullptr || !BreaksLines(value));
}

// The file as a list of lines that edits work on. Lines that the edits do not
// touch are written back as they stood; views point into the old file's
// bytes and the caller's texts, which outlive the model.
class ProfileModel {
 public:
  explicit ProfileModel(string_view bytes) {
    ForEachLine(bytes, [&](string_view text) {
      lines_.push_back(Classify(text));
      return true;
    });
  }

  // Applies one write; answers whether the file changed.
  bool Apply(string_view section, const char* key, const char* value) {
    size_t begin = 0;
    size_t end = 0;
    bool has_header = false;
    bool found = FindSection(Trim(section), &begin, &end, &has_header);
    if (key == nullptr) {
      if (!found) return false;
      size_t from = has_header ? begin - 1 : begin;
      if (from == end) return false;
      Erase(from, end);
      return true;
    }
    string_view key_match = Trim(key);
    size_t at = end;
    if (found) {
      for (size_t i = begin; i < end; ++i) {
        if (lines_[i].kind != Kind::kHeader &&
            NamesEqual(lines_[i].name, key_match)) {
          at = i;
          break;
        }
      }
    }
    if (value == nullptr) {
      if (!found || at == end) return false;
      Erase(at, at + 1);
      return true;
    }
    string_view new_value = TrimLeading(value);
    if (found && at != end) {
      Line& line = lines_[at];
      if (line.kind == Kind::kEntry && line.value == new_value) return false;
      line = Made(Kind::kEntry, line.name, line.name, new_value);
      return true;
    }
    string_view key_write = TrimLeading(key);
    Line entry = Made(Kind::kEntry, key_match, key_write, new_value);
    if (found) {
      lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(end), entry);
    } else {
      string_view section_write = TrimLeading(section);
      lines_.push_back(
          Made(Kind::kHeader, Trim(section_write), section_write, {}));
      lines_.push_back(entry);
    }
    return true;
  }

  std::string Serialize() const {
    size_t total = 0;
    for (const Line& line : lines_) total += Length(line) + 2;
    std::string out;
    out.reserve(total);
    for (const Line& line : lines_) {
      if (!line.text.empty()) {
        out.append(line.text);
      } else if (line.kind == Kind::kHeader) {
        out.append("[").append(line.spelling).append("]");
      } else {
        out.append(line.spelling).append("=").append(line.value);
      }
      out.append("\r\n");
    }
    return out;
  }

 private:
  static Line Made(Kind kind, string_view name, string_view spelling,
                   string_view value) {
    return Line{{}, kind, name, value, spelling};
  }

  static size_t Length(const Line& line) {
    if (!line.text.empty()) return line.text.size();
    if (line.kind == Kind::kHeader) return line.spelling.size() + 2;
    return line.spelling.size() + 1 + line.value.size();
  }

  // The body [*begin, *end) of the first section of that name; its header,
  // when it has one, is the line before *begin.
  bool FindSection(string_view name, size_t* begin, size_t* end,
                   bool* has_header) const {
    size_t i = 0;
    if (name.empty()) {
      *has_header = false;
    } else {
      while (i < lines_.size() && !(lines_[i].kind == Kind::kHeader &&
                                    NamesEqual(lines_[i].name, name))) {
        ++i;
      }
      if (i == lines_.size()) return false;
      *has_header = true;
      ++i;
    }
    *begin = i;
    while (i < lines_.size() && lines_[i].kind != Kind::kHeader) ++i;
    *end = i;
    return true;
  }

  void Erase(size_t from, size_t to) {
    lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(from),
                 lines_.begin() + static_cast<ptrdiff_t>(to));
  }

  std::vector<Line> lines_;
};

// What this writer vouches for about the files it writes (see
// atomic_file::Update): they are canonical, as IsCanonical checks.
constexpr uint32_t kCanonicalForm = 1;

// Whether the bytes are already what a rewrite makes of them: non-blank,
// trimmed lines, each ending in CR LF. Every file this layer wrote is. An
// edit to such a file only has to splice its line in, which keeps writes to
// big files about as cheap as writing them out; other files (made by hand or
// by other programs) go through ProfileModel once.
bool IsCanonical(string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.back() != '\n') return false;
  // Masks of CR, LF and blank bytes, 64 bytes at a time; the bit carried
  // from the last byte of the block before. A file is canonical when every
  // CR is followed by LF and every LF preceded by CR, and no line starts with
  // CR (an empty line) or a blank, or ends with a blank.
  uint64_t carry_cr = 0;
  uint64_t carry_lf = 1;  // the file's start counts as a line start
  uint64_t carry_blank = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  for (; p < end; p += 64) {
    size_t n = end - p < 64 ? static_cast<size_t>(end - p) : 64;
    uint64_t cr = 0;
    uint64_t lf = 0;
    uint64_t blank = 0;
#if defined(__SSE2__)
    if (n == 64) {
      for (int i = 0; i < 4; ++i) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
        auto bits = [&](char byte) {
          return uint64_t{static_cast<uint32_t>(
                     _mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(byte))))}
                 << (16 * i);
        };
        cr |= bits('\r');
        lf |= bits('\n');
        blank |= bits(' ') | bits('\t') | bits('\v') | bits('\f');
      }
    } else
#endif
    {
      for (size_t i = 0; i < n; ++i) {
        uint64_t bit = uint64_t{1} << i;
        if (p[i] == '\r') cr |= bit;
        if (p[i] == '\n') lf |= bit;
        if (IsBlank(p[i])) blank |= bit;
      }
    }
    uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    uint64_t line_start = (lf << 1) | carry_lf;
    if (lf != (((cr << 1) | carry_cr) & valid) || (line_start & (cr | blank)) ||
        (((blank << 1) | carry_blank) & cr)) {
      return false;
    }
    carry_cr = cr >> 63;
    carry_lf = lf >> 63;
    carry_blank = blank >> 63;
  }
  return true;
}

// out = in with [from, to) replaced by the pieces.
void Splice(string_view in, size_t from, size_t to,
            std::initializer_list<string_view> pieces, std::string* out) {
  size_t total = in.size() - (to - from);
  for (string_view piece : pieces) total += piece.size();
  out->clear();
  out->reserve(total);
  out->append(in.substr(0, from));
  for (string_view piece : pieces) out->append(piece);
  out->append(in.substr(to));
}

// Applies one write to canonical bytes, with the same result as
// ProfileModel::Apply and Serialize; answers whether they changed, the new
// bytes in *out (which must not be `in`).
bool ApplyCanonical(string_view in, string_view section, const char* key,
                    const char* value, std::string* out) {
  if (key == nullptr) {
    Location at = Locate(in, Trim(section), nullptr);
    if (!at.section_found) return false;
    size_t from =
        at.header_start != string_view::npos ? at.header_start : at.body_start;
    if (from == at.body_end) return false;
    Splice(in, from, at.body_end, {}, out);
    return true;
  }
  KeyMatcher matcher(Trim(key));
  Location at = Locate(in, Trim(section), &matcher);
  if (value == nullptr) {
    if (!at.key_found) return false;
    Splice(in, at.key_start, at.key_end, {}, out);
    return true;
  }
  string_view new_value = TrimLeading(value);
  if (at.key_found) {
    const Line& line = at.key_line;
    if (line.kind == Kind::kEntry && line.value == new_value) return false;
    Splice(in, at.key_start, at.key_end, {line.name, "=", new_value, "\r\n"},
           out);
  } else if (at.section_found) {
    Splice(in, at.body_end, at.body_end,
           {TrimLeading(key), "=", new_value, "\r\n"}, out);
  } else {
    Splice(in, in.size(), in.size(),
           {"[", TrimLeading(section), "]\r\n", TrimLeading(key), "=",
            new_value, "\r\n"},
           out);
  }
  return true;
}

bool WriteEntries(const char* section, const ProfileEntry* entries,
                  size_t count, const char* file) {
  if (file == nullptr || section == nullptr ||
      (entries == nullptr && count > 0)) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!Acceptable(section, entries[i].key, entries[i].value)) return false;
  }
  auto update = [&](const atomic_file::FileImage* current,
                    std::string* replacement) {
    string_view bytes = current != nullptr ? current->bytes() : string_view();
    bool changed = false;
    if ((current != nullptr && current->form() == kCanonicalForm) ||
        IsCanonical(bytes)) {
      // Each edit reads the previous one's result; two buffers take turns.
      std::string buffers[2];
      std::string* result = nullptr;
      for (size_t i = 0; i < count; ++i) {
        std::string* out = result == &buffers[0] ? &buffers[1] : &buffers[0];
        if (ApplyCanonical(bytes, section, entries[i].key, entries[i].value,
                           out)) {
          result = out;
          bytes = *out;
        }
      }
      if (result == nullptr) return atomic_file::Decision::kKeep;
      *replacement = std::move(*result);
      return atomic_file::Decision::kReplace;
    }
    ProfileModel model(bytes);
    for (size_t i = 0; i < count; ++i) {
      changed |= model.Apply(section, entries[i].key, entries[i].value);
    }
    if (!changed) return atomic_file::Decision::kKeep;
    *replacement = model.Serialize();
    return atomic_file::Decision::kReplace;
  };
  return atomic_file::Update(file, update, kCanonicalForm) == kErrorSuccess;
}

}  // namespace

uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file) {
  if (section == nullptr || key == nullptr) return static_cast<uint32_t>(def);
  // The Windows services parse at most 29 characters of the value.
  char buf[30];
  uint32_t n = GetProfileString(section, key, "", buf, sizeof buf, file);
  if (n == 0) return static_cast<uint32_t>(def);
  return ParseProfileNumber(string_view(buf, n));
}

uint32_t GetProfileString(const char* section, const char* key, const char* def,
                          char* buf, uint32_t size, const char* file) {
  if (size == 0 || buf == nullptr) return 0;
  try {
    atomic_file::FileImagePtr image = Snapshot(file);
    string_view bytes = BytesOf(image);
    if (section == nullptr) return CopyList(SectionNames(bytes), buf, size);
    if (key == nullptr)
      return CopyList(KeyNames(bytes, Trim(section)), buf, size);
    std::optional<string_view> value =
        FindValue(bytes, Trim(section), Trim(key));
    return CopyOut(value ? StripQuotes(*value) : DefaultText(def), buf, size);
  } catch (...) {
    buf[0] = '\0';
    return 0;
  }
}

bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
  if (count == 0 || section == nullptr || keys == nullptr) return true;
  try {
    atomic_file::FileImagePtr image = Snapshot(file);
    if (image == nullptr) return true;
    std::vector<std::optional<string_view>> found(count);
    std::vector<KeyMatcher> matchers;
    matchers.reserve(count);
    std::vector<bool> seen(count, false);
    size_t left = count;
    for (size_t i = 0; i < count; ++i) {
      matchers.emplace_back(keys[i] != nullptr ? Trim(keys[i]) : "");
      if (keys[i] == nullptr) {
        seen[i] = true;
        --left;
      }
    }
    auto visit = [&](string_view text) {
      for (size_t i = 0; i < count && left > 0; ++i) {
        if (seen[i] || !matchers[i].Matches(text)) continue;
        seen[i] = true;
        --left;
        Line line = Classify(text);
        if (line.kind == Kind::kEntry) found[i] = StripQuotes(line.value);
      }
      return left > 0;
    };
    auto uninteresting = [&](const char* p, const char* end) {
      for (size_t i = 0; i < count; ++i) {
        if (!seen[i] && matchers[i].MayStart(p, end)) return false;
      }
      return true;
    };
    ForEachInSection(image->bytes(), Trim(section), visit, uninteresting);
    for (size_t i = 0; i < count; ++i) {
      if (!found[i]) continue;
      string_view v = *found[i];
      char* copy = static_cast<char*>(Alloc(v.size() + 1));
      if (copy == nullptr) {
        for (size_t j = 0; j < i; ++j) {
          Free(values[j]);
          values[j] = nullptr;
          if (lengths != nullptr) lengths[j] = 0;
        }
        return false;
      }
      std::memcpy(copy, v.data(), v.size());
      values[i] = copy;
      if (lengths != nullptr) lengths[i] = static_cast<uint32_t>(v.size());
    }
    return true;
  } catch (...) {
    for (size_t i = 0; i < count; ++i) {
      Free(values[i]);
      values[i] = nullptr;
      if (lengths != nullptr) lengths[i] = 0;
    }
    return false;
  }
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  ProfileEntry entry{key, value};
  try {
    return WriteEntries(section, &entry, 1, file);
  } catch (...) {
    return false;
  }
}

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
  try {
    return WriteEntries(section, entries, count, file);
  } catch (...) {
    return false;
  }
}

bool ProfileRewritesInPlace() { return false; }

}  // namespace zaridere::platform
