// SPDX-License-Identifier: MIT
#include "profile/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>

#include "common/ascii.h"

namespace zaridere::profile {

using std::string_view;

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

}  // namespace zaridere::profile
