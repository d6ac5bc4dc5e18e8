// SPDX-License-Identifier: MIT
#include "common/sm_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/platform.h"

namespace zaridere {

SmString& SmString::operator=(const SmString& other) {
  if (this != &other) Assign(other.text_);
  return *this;
}

SmString& SmString::operator=(SmString&& other) noexcept {
  if (this != &other) {
    platform::Free(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

SmString::~SmString() { platform::Free(text_); }

bool SmString::Assign(const char* text) {
  char* copy = nullptr;
  if (text != nullptr && text[0] != '\0') {
    size_t n = std::strlen(text);
    copy = static_cast<char*>(platform::Alloc(n + 1));
    if (copy == nullptr) {
      platform::Free(text_);
      text_ = nullptr;
      return false;
    }
    std::memcpy(copy, text, n);
  }
  // The copy is made before the old text goes, so assigning a text to
  // itself (or to a part of itself) is safe.
  platform::Free(text_);
  text_ = copy;
  return true;
}

void SmString::Adopt(char* text) {
  platform::Free(text_);
  text_ = text;
  if (text_ != nullptr && text_[0] == '\0') {
    platform::Free(text_);
    text_ = nullptr;
  }
}

bool SmString::Format(const char* format, ...) {
  platform::Free(text_);
  text_ = nullptr;
  // Most results are short paths and keys: one formatting pass into the
  // stack, a second only for long ones.
  char local[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  bool ok = false;
  if (n >= 0) {
    size_t size = static_cast<size_t>(n) + 1;
    char* buf = static_cast<char*>(platform::Alloc(size));
    if (buf != nullptr) {
      if (size <= sizeof local) {
        std::memcpy(buf, local, size);
      } else {
        std::vsnprintf(buf, size, format, again);
      }
      if (n == 0) {
        platform::Free(buf);
      } else {
        text_ = buf;
      }
      ok = true;
    }
  }
  va_end(again);
  return ok;
}

size_t SmString::Length() const {
  return text_ == nullptr ? 0 : std::strlen(text_);
}

void SmString::ToLower() { LowerAsciiInPlace(text_); }

void SmString::Replace(char from, char to) {
  if (text_ == nullptr) return;
  for (char* p = text_; *p != '\0'; ++p) {
    if (*p == from) *p = to;
  }
}

bool operator==(const SmString& a, const SmString& b) {
  if (a.text_ == nullptr || b.text_ == nullptr) return a.text_ == b.text_;
  return std::strcmp(a.text_, b.text_) == 0;
}

}  // namespace zaridere
