// SPDX-License-Identifier: MIT
#include "common/interned.h"

#include <mutex>
#include <set>

#include "common/process_state.h"

namespace zaridere {

namespace {

struct Texts {
  std::mutex mutex;
  std::set<std::string> set;
};

// Never destroyed at exit, so that texts stay valid while static objects
// of other modules are destroyed.
ProcessState<Texts> g_texts;

}  // namespace

const char* InternedText(const std::string& text) {
  Texts& t = g_texts.Get();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.set.insert(text).first->c_str();
}

void FreeInternedTexts() { g_texts.Free(); }

}  // namespace zaridere
