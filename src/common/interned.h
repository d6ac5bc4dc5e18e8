// SPDX-License-Identifier: MIT
// Texts handed out for the rest of the process's life.
#ifndef ZARIDERE_COMMON_INTERNED_H_
#define ZARIDERE_COMMON_INTERNED_H_

#include <string>

namespace zaridere {

// Keeps one copy of each distinct text until the process ends and answers
// it, so that a service may answer a text that it works out afresh at each
// call without the caller having to release it or to copy it in time. Safe
// from any thread; may throw std::bad_alloc.
const char* InternedText(const std::string& text);
// Frees every text, at an unload that no call outlives (dlclose,
// FreeLibrary): nothing of ours that answered one runs any more.
void FreeInternedTexts();

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_INTERNED_H_
