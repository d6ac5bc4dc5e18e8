// SPDX-License-Identifier: MIT
#include "store/names.h"

#include <cstring>
#include <new>
#include <string>

#include "common/ascii.h"
#include "common/digest.h"
#include "common/platform.h"

namespace zaridere {

namespace {

void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHexDigits[c >> 4]);
  out->push_back(kHexDigits[c & 15]);
}

bool IsDeviceName(const std::string& name) {
  // Device names stay reserved with any extension ("nul.txt").
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const kDevices[] = {"con", "prn",    "aux",
                                         "nul", "conin$", "conout$"};
  for (const char* d : kDevices) {
    if (stem == d) return true;
  }
  return stem.size() == 4 &&
         (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// Maps every byte that `unsafe` selects; blanks (and, for files, dots) at
// either end are mapped too, since readers trim them.
template <typename Unsafe>
std::string Map(const char* name, Unsafe unsafe, bool dots_at_ends) {
  std::string in = name != nullptr ? name : "";
  size_t first = 0;
  size_t last = in.size();
  auto trimmed = [&](char c) { return c == ' ' || (dots_at_ends && c == '.'); };
  while (first < in.size() && trimmed(in[first])) ++first;
  while (last > first && trimmed(in[last - 1])) --last;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (i < first || i >= last || c < 0x20 || c == 0x7F || c == '%' ||
        unsafe(c, i)) {
      AppendEscaped(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The name with every byte mapped that would end a section name or a key
// early, or start a comment, in a profile line.
std::string ProfileSafe(const char* name) {
  return Map(
      name,
      [](unsigned char c, size_t) {
        return c == '[' || c == ']' || c == ';' || c == '=';
      },
      false);
}

// A profile name as the store keeps it. A copy that memory ran out for
// fails as the mapping itself would (std::bad_alloc): an empty section or
// key would stand for another one, and a write there would be taken for a
// success.
SmString KeptProfileName(const std::string& name) {
  SmString kept(name.c_str());
  if (kept.IsEmpty() && !name.empty()) throw std::bad_alloc();
  return kept;
}

}  // namespace

SmString FileSafeName(const char* name) {
  std::string out = Map(
      name,
      [](unsigned char c, size_t) {
        return std::strchr("/\\:*?\"<>|", c) != nullptr;
      },
      true);
  if (IsDeviceName(out)) {
    std::string mapped;
    AppendEscaped(&mapped, static_cast<unsigned char>(out[0]));
    out = mapped + out.substr(1);
  }
  return SmString(out.c_str());
}

SmString ServerFileStem(const char* host) {
  SmString safe = FileSafeName(host);
  size_t limit = platform::LongestFileName();
  static constexpr size_t kSuffixLen = sizeof ".svr" - 1;
  if (limit == 0 || safe.Length() + kSuffixLen <= limit) return safe;
  return SmString(ShortenedName(safe.Text(), limit - kSuffixLen).c_str());
}

SmString HostLockName(const char* host) {
  SmString safe = FileSafeName(host);
  if (safe.IsEmpty()) return safe;
  std::string name = safe.Text();
  platform::FoldNameCase(name.data());
  return SmString(name.c_str());
}

SmString HostFilesMutexName(const char* host) {
  SmString lock = HostLockName(host);
  std::string name = "ZaridereSessionFiles_";
  if (!lock.IsEmpty()) name += lock.Text();
  return SmString(ShortenedName(name, platform::kLongestSyncName).c_str());
}

SmString SectionSafeName(const char* name) {
  return KeptProfileName(ProfileSafe(name));
}

SmString ItemKey(const char* name) {
  std::string out = ProfileSafe(name);
  static constexpr char kSuffix[] = "_length";
  constexpr size_t kSuffixLen = sizeof kSuffix - 1;
  if (out == "linkcount") {
    out = "%6cinkcount";
  } else if (out.size() >= kSuffixLen &&
             out.compare(out.size() - kSuffixLen, kSuffixLen, kSuffix) == 0) {
    out.replace(out.size() - kSuffixLen, 1, "%5f");
  }
  return KeptProfileName(out);
}

}  // namespace zaridere
