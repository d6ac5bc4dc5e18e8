// SPDX-License-Identifier: MIT
// SmString: an owned copy of a NUL-terminated narrow text, or nothing.
// Assigning an absent or empty text stores nothing, so empty and absent are
// one state.
#ifndef ZARIDERE_COMMON_SM_STRING_H_
#define ZARIDERE_COMMON_SM_STRING_H_

#include <cstddef>

namespace zaridere {

class SmString {
 public:
  SmString() = default;
  explicit SmString(const char* text) { Assign(text); }
  SmString(const SmString& other) { Assign(other.text_); }
  SmString(SmString&& other) noexcept : text_(other.text_) {
    other.text_ = nullptr;
  }
  SmString& operator=(const SmString& other);
  SmString& operator=(SmString&& other) noexcept;
  ~SmString();

  // Replaces the held copy by a fresh copy of text, or by nothing when text
  // is null or empty. False (holding nothing) when memory is exhausted.
  bool Assign(const char* text);
  // Takes ownership of a text from platform::Alloc (no copy); an empty text
  // is released at once, so empty and absent stay one state.
  void Adopt(char* text);
  // Drops the held text, then holds the formatted result. False (holding
  // nothing) when formatting or allocation fails.
  bool Format(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  // The text, or null when absent.
  const char* Text() const { return text_; }
  bool IsEmpty() const { return text_ == nullptr || text_[0] == '\0'; }
  size_t Length() const;

  // Bytes 0x41-0x5A become 0x61-0x7A wherever they stand (also as the second
  // byte of a double-byte character); no other byte changes, no locale.
  void ToLower();
  // Replaces every byte `from` by `to`.
  void Replace(char from, char to);

  friend bool operator==(const SmString& a, const SmString& b);

 private:
  char* text_ = nullptr;
};

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_SM_STRING_H_
