// SPDX-License-Identifier: MIT
// The lists of names the seam hands out (profile keys, files of a folder):
// each name followed by a NUL and the list by one more, in one Alloc'd block.
#ifndef ZARIDERE_COMMON_NAME_LIST_H_
#define ZARIDERE_COMMON_NAME_LIST_H_

#include <cstring>
#include <string>
#include <string_view>

#include "common/platform.h"

namespace zaridere {

// Appends one name and its NUL.
inline void AppendName(std::string* list, std::string_view name) {
  list->append(name.data(), name.size());
  list->push_back('\0');
}

// The list as a new Alloc'd block (release with platform::Free), or null
// when memory is exhausted.
inline char* AllocNameList(const std::string& list) {
  // Alloc zero-fills: the list's closing NUL is already there.
  char* out = static_cast<char*>(platform::Alloc(list.size() + 1));
  if (out != nullptr && !list.empty()) {
    std::memcpy(out, list.data(), list.size());
  }
  return out;
}

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_NAME_LIST_H_
