// SPDX-License-Identifier: MIT
#include "store/names.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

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

// The name with every byte written as %xx that `unsafe` selects, and the
// byte at `apart` (npos: none); blanks (and, for files, dots) at either end
// are mapped too, since readers trim them.
//
// Two more steps keep the characters of a double-byte code page whole. The
// system converts every name through the ANSI code page, where a lead byte
// takes the next byte for its trail whatever that is: before '%' it swallows
// the escape, before '=' the split of a profile line.
//  - A byte from 0x80 up that ends an odd run of such bytes right before a
//    mapped byte from 0x40 up, where trail bytes start, is mapped too ("ー"
//    in code page 932 is 0x81 '['). The rule reads bytes only, so both
//    targets and every code page map such a name alike.
//  - What the process's code page still cannot carry is mapped byte by byte
//    (platform::CarriedCharLength): a lead byte at the end or before a byte
//    that is no trail of it, bytes the code page leaves undefined. None
//    under code page 1252 or on POSIX, where every byte is a character.
template <typename Unsafe>
std::string Map(const char* name, Unsafe unsafe, bool dots_at_ends,
                size_t apart = std::string::npos) {
  std::string in = name != nullptr ? name : "";
  size_t first = 0;
  size_t last = in.size();
  auto trimmed = [&](char c) { return c == ' ' || (dots_at_ends && c == '.'); };
  while (first < in.size() && trimmed(in[first])) ++first;
  while (last > first && trimmed(in[last - 1])) --last;
  // One flag a byte; names are short, so the flags mostly fit on the stack
  // and a put or get allocates nothing for them.
  bool stack_flags[256];
  std::unique_ptr<bool[]> heap_flags;
  bool* mapped = stack_flags;
  if (in.size() > sizeof stack_flags) {
    heap_flags.reset(new bool[in.size()]);
    mapped = heap_flags.get();
  }
  std::fill(mapped, mapped + in.size(), false);
  size_t run = 0;  // bytes from 0x80 up right before i
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    mapped[i] = i < first || i >= last || c < 0x20 || c == 0x7F || c == '%' ||
                i == apart || unsafe(c);
    if (mapped[i] && c >= 0x40 && run % 2 == 1) mapped[i - 1] = true;
    run = c >= 0x80 ? run + 1 : 0;
  }
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = 1;
    if (!mapped[i] && c >= 0x80) {
      // A character ends before the next mapped byte, whose escape starts
      // with '%', which is no trail byte.
      size_t whole = 1;
      while (whole < 4 && i + whole < in.size() && !mapped[i + whole]) ++whole;
      n = platform::CarriedCharLength(in.data() + i, whole);
      if (n > whole) n = 0;
    }
    if (mapped[i] || n == 0) {
      AppendEscaped(&out, c);
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

// The bytes that would end a section name or a key early, or start a
// comment, in a profile line.
bool ProfileUnsafe(unsigned char c) {
  return c == '[' || c == ']' || c == ';' || c == '=';
}

std::string ProfileSafe(const char* name) {
  return Map(name, ProfileUnsafe, false);
}

SmString FileSafeNameOf(const char* name) {
  std::string out = Map(
      name,
      [](unsigned char c) { return std::strchr("/\\:*?\"<>|", c) != nullptr; },
      true);
  if (IsDeviceName(out)) {
    std::string mapped;
    AppendEscaped(&mapped, static_cast<unsigned char>(out[0]));
    out = mapped + out.substr(1);
  }
  return SmString(out.c_str());
}

SmString ServerFileStemOf(const char* host) {
  SmString safe = FileSafeNameOf(host);
  size_t limit = platform::LongestFileName();
  static constexpr size_t kSuffixLen = sizeof ".svr" - 1;
  if (limit == 0 || safe.Length() + kSuffixLen <= limit) return safe;
  return SmString(ShortenedName(safe.Text(), limit - kSuffixLen).c_str());
}

SmString HostLockNameOf(const char* host) {
  SmString safe = FileSafeNameOf(host);
  if (safe.IsEmpty()) return safe;
  std::string name = safe.Text();
  platform::FoldNameCase(name.data());
  return SmString(name.c_str());
}

SmString HostFilesMutexNameOf(const char* host) {
  SmString lock = HostLockNameOf(host);
  std::string name = "ZaridereSessionFiles_";
  if (!lock.IsEmpty()) name += lock.Text();
  return SmString(ShortenedName(name, platform::kLongestSyncName).c_str());
}

SmString ItemKeyOf(const char* name) {
  // A name that would be one of the library's own keys has one byte mapped:
  // the first of "linkcount", the '_' of a trailing "_length".
  const std::string_view in = name != nullptr ? name : "";
  static constexpr std::string_view kSuffix = "_length";
  size_t apart = std::string::npos;
  if (in == "linkcount") {
    apart = 0;
  } else if (in.size() >= kSuffix.size() &&
             in.substr(in.size() - kSuffix.size()) == kSuffix) {
    apart = in.size() - kSuffix.size();
  }
  return SmString(Map(name, ProfileUnsafe, false, apart).c_str());
}

// The names are built in std::string, which reports exhausted memory by
// throwing; here that becomes what an exhausted SmString answers already:
// an empty name, which every caller takes for a failure.
template <typename Build>
SmString Built(Build build) noexcept {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return SmString();
  }
}

}  // namespace

SmString FileSafeName(const char* name) {
  return Built([name] { return FileSafeNameOf(name); });
}

SmString ServerFileStem(const char* host) {
  return Built([host] { return ServerFileStemOf(host); });
}

SmString HostLockName(const char* host) {
  return Built([host] { return HostLockNameOf(host); });
}

SmString HostFilesMutexName(const char* host) {
  return Built([host] { return HostFilesMutexNameOf(host); });
}

SmString SectionSafeName(const char* name) {
  return Built([name] { return SmString(ProfileSafe(name).c_str()); });
}

SmString ItemKey(const char* name) {
  return Built([name] { return ItemKeyOf(name); });
}

}  // namespace zaridere
