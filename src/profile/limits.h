// SPDX-License-Identifier: MIT
// How large a profile file of each kind we keep may be. A file over its
// bound is damaged (planted, or a hole punched into it): both targets refuse
// to read or rewrite it rather than take it in whole.
#ifndef ZARIDERE_PROFILE_LIMITS_H_
#define ZARIDERE_PROFILE_LIMITS_H_

#include <cstddef>
#include <string_view>

namespace zaridere::profile {

// A host's server file (a line per service) and the registry store never
// come near this.
inline constexpr size_t kLargestFile = size_t{16} << 20;

// A session file (".svc") holds items of up to 2 GiB each, whose base64
// text alone is 2.67 GiB; no session of a 32-bit caller reaches 3 GiB.
inline constexpr size_t kLargestSessionFile = size_t{3} << 30;

inline size_t LargestFile(std::string_view file) {
  return file.size() >= 4 && file.substr(file.size() - 4) == ".svc"
             ? kLargestSessionFile
             : kLargestFile;
}

}  // namespace zaridere::profile

#endif  // ZARIDERE_PROFILE_LIMITS_H_
