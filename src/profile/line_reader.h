// SPDX-License-Identifier: MIT
// How the model walks the lines of a text, for index.cc and edit.cc only:
// each non-blank line classified as lines.h reads it.
#ifndef ZARIDERE_PROFILE_LINE_READER_H_
#define ZARIDERE_PROFILE_LINE_READER_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "profile/lines.h"

namespace zaridere::profile {

// Internal to each file that includes it, as when the model was one file:
// the compiler then inlines the line walk into each loop that drives it.
namespace detail {
namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

// Finds the CR, LF and NUL bytes of a buffer, front to back, 64 bytes at a
// time, so that long values are crossed quickly.
class BreakFinder {
 public:
  BreakFinder(const char* base, const char* end) : base_(base), end_(end) {}

  // The first CR, LF or NUL at or after p (p moves forward only), or end.
  const char* Find(const char* p) {
#if !defined(__SSE2__)
    // Without SSE2 (the 32-bit Windows build) blocks of masks cost more
    // than they save: a word at a time, and most words hold no break. Only
    // whether a word holds one is asked, so the byte order does not matter.
    constexpr size_t kOnes = ~size_t{0} / 0xFF;
    constexpr size_t kHighs = kOnes * 0x80;
    auto has_zero = [](size_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
    while (static_cast<size_t>(end_ - p) >= sizeof(size_t)) {
      size_t w;
      std::memcpy(&w, p, sizeof w);
      if (has_zero(w) || has_zero(w ^ (kOnes * '\n')) ||
          has_zero(w ^ (kOnes * '\r'))) {
        break;
      }
      p += sizeof w;
    }
    while (p < end_ && *p != '\n' && *p != '\r' && *p != '\0') ++p;
    return p;
#else
    size_t offset = static_cast<size_t>(p - base_);
    for (;;) {
      size_t block = offset & ~size_t{63};
      if (block != block_) Load(block);
      uint64_t ahead = mask_ & (~uint64_t{0} << (offset & 63));
      if (ahead != 0) return base_ + block + __builtin_ctzll(ahead);
      offset = block + 64;
      if (base_ + offset >= end_) return end_;
    }
#endif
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
      // A line with neither name nor value (one that starts with NUL and
      // holds no '='): no rewrite writes anything of it, so it is read as
      // none, like a blank line.
      if (lead.empty() || (lead[0] == '\0' && lead.find('=') == npos)) {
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
          string_view name = has_nul ? FieldText(inner) : Trim(inner);
          if (name.empty()) {
            // No rewrite writes a header that names no section, so its
            // lines are read as the section's before it, as after one.
            canonical_ = false;
            continue;
          }
          line->kind = Kind::kHeader;
          line->name = name;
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
      string_view name = has_nul ? FieldText(raw_name) : raw_name;
      if (name.empty() && prev_key_ && prev_key_empty_) {
        line->kind = Kind::kDropped;
        line->canonical = false;
        canonical_ = false;
        return true;
      }
      line->kind = Kind::kKey;
      line->name = name;
      bool spaced = false;
      if (eq != npos) {
        string_view raw_value = t.substr(eq + 1);
        string_view value = TrimLeading(raw_value);
        line->has_value = true;
        line->value = has_nul ? FieldText(value) : value;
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
  // names_: it starts with the name, and a blank, a NUL or '=' follows (a
  // name ends at its first NUL or '=', and is trimmed).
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
}  // namespace detail

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_LINE_READER_H_
