// SPDX-License-Identifier: MIT
#include "store/directory.h"

#include <cstring>
#include <string>

#include "common/platform.h"

namespace zaridere {

int LocalLowPathFrom(const char* roaming, char* buffer, size_t capacity) {
  if (buffer == nullptr) return -1;
  std::string path = roaming != nullptr ? roaming : "";
  for (size_t i = 0; i + 7 <= path.size(); ++i) {
    if (path.compare(i, 7, "Roaming") == 0 ||
        path.compare(i, 7, "roaming") == 0) {
      // Cut before the character in front of the word: the separator.
      path.resize(i == 0 ? 0 : i - 1);
      break;
    }
  }
  path += "\\LocalLow\\Vuvezored";
  if (capacity == 0) return 0;
  size_t n = path.size() < capacity ? path.size() : capacity - 1;
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int LocalLowPath(char* buffer, size_t capacity) {
  char roaming[1024] = {};
  // A failed lookup leaves the path empty.
  platform::AppDataFolder(roaming, sizeof roaming);
  return LocalLowPathFrom(roaming, buffer, capacity);
}

namespace {
// Another process may create the level between the test and the creation;
// that still counts as existing.
bool MakeLevel(const std::string& level) {
  return platform::PathExists(level.c_str()) ||
         platform::MakeDirectory(level.c_str()) ||
         platform::PathExists(level.c_str());
}
}  // namespace

bool EnsureDirectory(const char* path) {
  if (path == nullptr) return false;
  if (path[0] != '\0' && platform::PathExists(path)) return true;
  std::string prefix;
  char last = '\0';
  for (const char* p = path;; ++p) {
    char c = *p;
    bool separator = c == '\\' || c == '/';
    if (separator) {
      if (p != path && (last == '\\' || last == '/')) continue;
      prefix.push_back(c);
      last = c;
      if (!MakeLevel(prefix)) return false;
    } else if (c == '\0') {
      if (path[0] != '\0' && (last == '\\' || last == '/')) return true;
      if (prefix.empty()) return false;
      return MakeLevel(prefix);
    } else {
      prefix.push_back(c);
      last = c;
    }
  }
}

}  // namespace zaridere
