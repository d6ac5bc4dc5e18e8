// SPDX-License-Identifier: MIT
// The Win32 private-profile services, with the several-key calls built on
// one read or one rewrite of the section where that leaves the file exactly
// as key-by-key calls would.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform {

uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file) {
  // The service would list names for a null section or key.
  if (section == nullptr || key == nullptr) return static_cast<uint32_t>(def);
  return GetPrivateProfileIntA(section, key, def, file);
}

uint32_t GetProfileString(const char* section, const char* key, const char* def,
                          char* buf, uint32_t size, const char* file) {
  if (size == 0 || buf == nullptr) return 0;
  // A missing file gives `def` too, so a null name reads the same way
  // instead of listing the file's names.
  if (section == nullptr || key == nullptr) section = key = "\x01";
  return GetPrivateProfileStringA(section, key, def, buf, size, file);
}

namespace {

// The service tells a missing key apart only through the default it copies,
// so the default is a text that no value the library writes can equal
// (control bytes never appear in numbers or base64 text).
constexpr char kMissing[] = "\x01\x02missing\x03";

// The profile service faults or stores garbage for values of this many
// characters and more (seen under Wine); such writes are refused instead.
constexpr size_t kLongestValue = 32766;

// The largest buffer a read may ask for.
constexpr uint32_t kLargestRead = 0x40000000u;

// The size the last complete read needed, so that the next read of a
// similar value usually fits its first buffer.
std::atomic<uint32_t> g_read_hint{4096};

uint32_t FirstReadSize() {
  const uint32_t hint = g_read_hint.load(std::memory_order_relaxed);
  return hint < 4096 ? 4096 : hint;
}

void RememberReadSize(uint32_t used) {
  // Room for some growth, so a value that grows a little needs no retry.
  const uint64_t want = uint64_t{used} + used / 4 + 256;
  g_read_hint.store(
      want > kLargestRead ? kLargestRead : static_cast<uint32_t>(want),
      std::memory_order_relaxed);
}

// One key's whole value through the key-by-key service, or null when the
// key is missing; *oom is set when memory ran out.
char* ReadWhole(const char* section, const char* key, const char* file,
                uint32_t* length, bool* oom) {
  // The service would answer a listing of the section for a null key.
  if (key == nullptr) return nullptr;
  uint32_t size = FirstReadSize();
  for (;;) {
    char* buf = static_cast<char*>(Alloc(size));
    if (buf == nullptr) {
      *oom = true;
      return nullptr;
    }
    DWORD n = GetPrivateProfileStringA(section, key, kMissing, buf, size, file);
    // A result of size - 1 (or size - 2 for quoted values) may be cut.
    if (n + 2 < size) {
      if (std::strcmp(buf, kMissing) == 0) {
        Free(buf);
        return nullptr;
      }
      RememberReadSize(n + 2);
      *length = n;
      return buf;
    }
    Free(buf);
    if (size >= kLargestRead) return nullptr;
    size *= 2;
  }
}

bool IsProfileBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r' || c == '\x1a';
}

struct Span {
  const char* p;
  size_t n;
};

Span Trimmed(Span s) {
  while (s.n > 0 && IsProfileBlank(*s.p)) {
    ++s.p;
    --s.n;
  }
  while (s.n > 0 && IsProfileBlank(s.p[s.n - 1])) --s.n;
  return s;
}

Span Trimmed(const char* s) { return Trimmed(Span{s, std::strlen(s)}); }

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool SameName(Span a, Span b) {
  if (a.n != b.n) return false;
  for (size_t i = 0; i < a.n; ++i) {
    if (FoldAscii(a.p[i]) != FoldAscii(b.p[i])) return false;
  }
  return true;
}

bool Printable(Span s) {
  for (size_t i = 0; i < s.n; ++i) {
    if (static_cast<unsigned char>(s.p[i]) < 0x20) return false;
  }
  return true;
}

// The value as the key-by-key read gives it: one matching outer pair of
// quotes removed.
Span Unquoted(Span v) {
  if (v.n >= 2 && (v.p[0] == '"' || v.p[0] == '\'') && v.p[v.n - 1] == v.p[0]) {
    return {v.p + 1, v.n - 2};
  }
  return v;
}

char* CopyOf(Span s) {
  char* copy = static_cast<char*>(Alloc(s.n + 1));
  if (copy != nullptr) std::memcpy(copy, s.p, s.n);
  return copy;
}

// The file's bytes, read once. The service keeps no text of its own that
// differs from the file (it reads the file again whenever it changed), so
// these bytes are what its calls would parse.
class FileBytes {
 public:
  explicit FileBytes(const char* file) {
    HANDLE h =
        CreateFileA(file, GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      missing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      return;
    }
    LARGE_INTEGER size{};
    DWORD got = 0;
    if (GetFileSizeEx(h, &size) && size.QuadPart < kLargestRead) {
      bytes_ = static_cast<char*>(Alloc(static_cast<size_t>(size.QuadPart)));
      ok_ = bytes_ != nullptr &&
            ReadFile(h, bytes_, static_cast<DWORD>(size.QuadPart), &got,
                     nullptr) &&
            got == static_cast<DWORD>(size.QuadPart);
      size_ = got;
    }
    CloseHandle(h);
  }
  ~FileBytes() { Free(bytes_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool missing() const { return missing_; }
  bool ok() const { return ok_; }
  const char* begin() const { return bytes_; }
  const char* end() const { return bytes_ + size_; }

 private:
  char* bytes_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
  bool missing_ = false;
};

// One "name=value" line of the section.
struct Line {
  Span name;
  Span value;
};

// The first section of that name, when every line of it reads the same
// in this parse as in the service's: each non-blank line is "name=value"
// with no blanks around the name or the value, no control byte, and no
// ";" or "[" in front; and lines end in LF or CR LF. A section that
// appears more than once counts as not plain when `single` is set (a
// rewrite of the section empties every section of that name). A missing
// section is plain and has no lines.
class PlainSection {
 public:
  PlainSection(const FileBytes& f, Span section, bool single) {
    const Span wanted = Trimmed(section);
    const unsigned char first =
        f.begin() != f.end() ? static_cast<unsigned char>(*f.begin()) : 0;
    // Byte-order marks and wide text are read differently by the service.
    if (first == 0xEF || first == 0xFF || first == 0xFE ||
        std::memchr(f.begin(), '\0', f.end() - f.begin()) != nullptr) {
      return;
    }
    bool inside = false;
    bool seen = false;
    for (const char* p = f.begin(); p < f.end();) {
      const char* eol = p;
      while (eol < f.end() && *eol != '\n' && *eol != '\r') ++eol;
      const char* next = eol;
      if (next < f.end() && *next == '\r') {
        ++next;
        // A lone CR may end a line or not, depending on where it stands.
        if (next < f.end() && *next != '\n') return;
      }
      if (next < f.end() && *next == '\n') ++next;
      const Span line = Trimmed(Span{p, static_cast<size_t>(eol - p)});
      p = next;
      if (line.n == 0) continue;
      const char* close = line.p + line.n;
      if (line.p[0] == '[') {
        while (close > line.p && close[-1] != ']') --close;
      }
      if (line.p[0] == '[' && close > line.p + 1) {
        const Span name = Trimmed(
            Span{line.p + 1, static_cast<size_t>(close - 1 - (line.p + 1))});
        inside = SameName(name, wanted);
        if (inside && seen) {
          if (single) return;
          inside = false;
          break;
        }
        seen = seen || inside;
        continue;
      }
      if (!inside) continue;
      const char* eq =
          static_cast<const char*>(std::memchr(line.p, '=', line.n));
      if (eq == nullptr || line.p[0] == ';' || line.p[0] == '[') return;
      const Span name{line.p, static_cast<size_t>(eq - line.p)};
      const Span value{eq + 1, static_cast<size_t>(line.p + line.n - eq - 1)};
      if (name.n == 0 || Trimmed(name).n != name.n ||
          (value.n > 0 && Trimmed(value).n != value.n) || !Printable(name) ||
          !Printable(value)) {
        return;
      }
      lines_.push_back({name, value});
    }
    plain_ = true;
  }

  bool plain() const { return plain_; }
  std::vector<Line>& lines() { return lines_; }

 private:
  bool plain_ = false;
  std::vector<Line> lines_;
};

void ClearValues(char** values, uint32_t* lengths, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Free(values[i]);
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
}

}  // namespace

char* GetProfileKeys(const char* section, const char* file) {
  if (section == nullptr) return nullptr;
  uint32_t size = 4096;
  for (;;) {
    char* buf = static_cast<char*>(Alloc(size));
    if (buf == nullptr) return nullptr;
    DWORD n = GetPrivateProfileStringA(section, nullptr, "", buf, size, file);
    // A listing that did not fit comes back as size - 2.
    if (n + 2 < size) return buf;
    Free(buf);
    if (size > kLargestRead / 2) return nullptr;
    size *= 2;
  }
}

bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
  if (count == 0 || section == nullptr || keys == nullptr) return true;
  bool oom = false;
  try {
    const FileBytes bytes(file);
    if (bytes.missing()) return true;
    PlainSection plain(bytes, Span{section, std::strlen(section)}, false);
    for (size_t i = 0; i < count && !oom; ++i) {
      // A null key would list the section's keys; it stands for no key.
      if (keys[i] == nullptr) continue;
      uint32_t n = 0;
      if (!plain.plain()) {
        values[i] = ReadWhole(section, keys[i], file, &n, &oom);
      } else {
        const Span key = Trimmed(keys[i]);
        for (const Line& line : plain.lines()) {
          if (!SameName(line.name, key)) continue;
          const Span v = Unquoted(line.value);
          values[i] = CopyOf(v);
          oom = values[i] == nullptr;
          n = static_cast<uint32_t>(v.n);
          break;
        }
      }
      if (lengths != nullptr && values[i] != nullptr) lengths[i] = n;
    }
  } catch (const std::bad_alloc&) {
    oom = true;
  }
  if (oom) {
    ClearValues(values, lengths, count);
    return false;
  }
  return true;
}

bool GetProfileValues(const ProfileKey* keys, size_t count, char** values,
                      uint32_t* lengths, const char* file) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
  // The caller holds the host's files mutex, so reading the file once per
  // run of keys of one section still reads one version of it.
  constexpr size_t kRun = 8;
  for (size_t i = 0; i < count;) {
    if (keys[i].section == nullptr) {
      ++i;
      continue;
    }
    const char* names[kRun];
    size_t run = 0;
    while (run < kRun && i + run < count && keys[i + run].section != nullptr &&
           std::strcmp(keys[i].section, keys[i + run].section) == 0) {
      names[run] = keys[i + run].key;
      ++run;
    }
    if (!GetProfileStrings(keys[i].section, names, run, values + i,
                           lengths != nullptr ? lengths + i : nullptr, file)) {
      ClearValues(values, lengths, count);
      return false;
    }
    i += run;
  }
  return true;
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  if (value != nullptr && std::strlen(value) > kLongestValue) return false;
  return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

namespace {

bool WriteKeyByKey(const char* section, const ProfileEntry* entries,
                   size_t count, const char* file) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    ok = WriteProfileString(section, entries[i].key, entries[i].value, file) &&
         ok;
  }
  return ok;
}

// Entries the section rewrite stores exactly as the key-by-key writes
// would: a key and a value of printable bytes with no blanks at their
// ends, a key that neither starts with ";" or "[" nor holds "=".
bool PlainEntry(const ProfileEntry& e) {
  if (e.key == nullptr || e.value == nullptr) return false;
  const Span k{e.key, std::strlen(e.key)};
  const Span v{e.value, std::strlen(e.value)};
  return k.n > 0 && Trimmed(k).n == k.n && (v.n == 0 || Trimmed(v).n == v.n) &&
         Printable(k) && Printable(v) && k.p[0] != ';' && k.p[0] != '[' &&
         std::memchr(k.p, '=', k.n) == nullptr;
}

}  // namespace

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].value != nullptr &&
        std::strlen(entries[i].value) > kLongestValue) {
      return false;
    }
  }
  bool plain = section != nullptr && count > 0 && Trimmed(section).n > 0;
  for (size_t i = 0; i < count && plain; ++i) plain = PlainEntry(entries[i]);
  if (!plain) return WriteKeyByKey(section, entries, count, file);
  try {
    const FileBytes bytes(file);
    if (!bytes.ok() && !bytes.missing()) {
      return WriteKeyByKey(section, entries, count, file);
    }
    PlainSection current(bytes, Span{section, std::strlen(section)}, true);
    if (!bytes.missing() && !current.plain()) {
      return WriteKeyByKey(section, entries, count, file);
    }
    // Each entry replaces the first line of its name or is appended, in
    // order, as the key-by-key writes do.
    std::vector<Line>& lines = current.lines();
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
      const Span key{entries[i].key, std::strlen(entries[i].key)};
      const Span value{entries[i].value, std::strlen(entries[i].value)};
      bool found = false;
      for (Line& line : lines) {
        if (!SameName(line.name, key)) continue;
        if (line.value.n != value.n ||
            std::memcmp(line.value.p, value.p, value.n) != 0) {
          line.value = value;
          changed = true;
        }
        found = true;
        break;
      }
      if (!found) {
        lines.push_back({key, value});
        changed = true;
      }
    }
    // Nothing differs: the key-by-key writes would not touch the file.
    if (!changed) return true;
    size_t size = 1;
    for (const Line& line : lines) size += line.name.n + line.value.n + 2;
    std::vector<char> text;
    text.reserve(size);
    for (const Line& line : lines) {
      text.insert(text.end(), line.name.p, line.name.p + line.name.n);
      text.push_back('=');
      text.insert(text.end(), line.value.p, line.value.p + line.value.n);
      text.push_back('\0');
    }
    text.push_back('\0');
    return WritePrivateProfileSectionA(section, text.data(), file) != FALSE;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ConditionalWrite WriteProfileStringsIf(const ProfileExpectation* expected,
                                       size_t expected_count,
                                       const char* section,
                                       const ProfileEntry* entries,
                                       size_t count, const char* file) {
  if (file == nullptr || (expected == nullptr && expected_count > 0)) {
    return ConditionalWrite::kFailed;
  }
  // The caller's lock keeps other writers out between the reading and the
  // writing.
  if (!PathExists(file)) return ConditionalWrite::kChanged;
  bool holds = true;
  for (size_t i = 0; i < expected_count && holds; ++i) {
    const ProfileKey key{expected[i].section, expected[i].key};
    char* value = nullptr;
    if (!GetProfileValues(&key, 1, &value, nullptr, file)) {
      return ConditionalWrite::kFailed;
    }
    holds = value == nullptr ? expected[i].value == nullptr
                             : expected[i].value != nullptr &&
                                   std::strcmp(value, expected[i].value) == 0;
    Free(value);
  }
  if (!holds) return ConditionalWrite::kChanged;
  return WriteProfileStrings(section, entries, count, file)
             ? ConditionalWrite::kWritten
             : ConditionalWrite::kFailed;
}

bool ProfileRewritesInPlace() { return true; }

}  // namespace zaridere::platform
