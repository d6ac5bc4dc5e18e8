// SPDX-License-Identifier: MIT
#include "profile/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>

namespace zaridere::profile {

using std::string_view;

// A lone quote stays, since the opening and closing marks must be two characters of the same kind;
// ""a"" loses one pair and keeps the other.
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
  // Takes what the 16-byte blocks leave, 4 bytes of 20, or the whole text without SSE2; an empty
  // text enters neither loop.
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return true;
  }
  return false;
}

}  // namespace zaridere::profile
