// SPDX-License-Identifier: MIT
#include "common/interned.h"

#include <mutex>
#include <set>

namespace zaridere {

const char* InternedText(const std::string& text) {
  // Never destroyed, so that texts stay valid while static objects of other
  // modules are destroyed at exit.
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string>* texts = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  return texts->insert(text).first->c_str();
}

}  // namespace zaridere
