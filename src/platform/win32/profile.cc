// SPDX-License-Identifier: MIT
// The Win32 private-profile services, with the several-key calls built on
// one read or one rewrite of the section where that leaves the file exactly
// as key-by-key calls would.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/platform.h"
#include "platform/win32/win.h"

namespace zaridere::platform::os {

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

// WritePrivateProfileStringA converts its arguments into counted wide
// strings whose length field holds at most 32,767 characters: under Wine a
// longer value page-faults or is stored empty while the call answers TRUE.
// The wide call and the section call take values of any length (measured
// up to 16 MiB) and store the same bytes, so longer values go through the
// wide call with the conversion the narrow call would make.
constexpr size_t kLongestNarrowValue = 32766;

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

bool SameName(Span a, Span b) {
  return EqualsIgnoringAsciiCase(std::string_view(a.p, a.n),
                                 std::string_view(b.p, b.n));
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

// Handles the layer opens itself are never inherited by child processes.
SECURITY_ATTRIBUTES* NotInherited() {
  static SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  return &sa;
}

uint64_t TimeValue(const FILETIME& t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

FILETIME FileTimeOf(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

uint64_t WallClock() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return TimeValue(now);
}

// One version of a file as the layer saw it: its size and last write time.
struct Version {
  uint64_t size = 0;
  uint64_t write_time = 0;
  bool operator==(const Version& o) const {
    return size == o.size && write_time == o.write_time;
  }
};

struct Blob {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

// The snapshot cache answers a read of an unchanged file with one
// attribute query instead of an open, a read and a close.
//
// Why a kept snapshot is never stale: it is keyed by the size and the last
// write time of the version it holds, and a hit needs the file to show both
// again. Write times repeat only within one tick of the system clock, so a
// version someone else may have made is kept only when its write time was
// at least two seconds (the coarsest clock of any file system the folder
// may be on) behind the clock when it was read: every later change of the
// file, by anyone, then carries a later time. A version this layer wrote
// itself is kept at once: it is stamped, before its rename, with a time
// past the version it replaced and past the clock, which another writer's
// system-set time would have to meet to the 100 ns.
class SnapshotCache {
 public:
  static constexpr size_t kBudget = size_t{32} << 20;
  static constexpr size_t kEntries = 32;
  static constexpr uint64_t kSettled = 21000000;  // 2.1 s in 100 ns units

  // The kept bytes of that version of the file, or null. Never waits: a
  // cache that another thread is using is passed by (a process that ends
  // may have left it locked).
  std::shared_ptr<const Blob> Find(const std::string& path, const Version& v) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    for (Entry& e : entries_) {
      if (e.path == path) {
        if (!(e.version == v)) return nullptr;
        e.used = ++clock_;
        return e.blob;
      }
    }
    return nullptr;
  }

  // Keeps the version (read at `read_at`, or written by this layer when
  // `ours`) when that is safe and fits; otherwise forgets the path.
  void Keep(const std::string& path, const Version& v,
            std::shared_ptr<const Blob> blob, bool ours, uint64_t read_at) {
    const bool settled =
        ours || (v.write_time < read_at && read_at - v.write_time >= kSettled);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    try {
      Drop(path);
      if (!settled || blob == nullptr || blob->size > kBudget / 4) return;
      while (!entries_.empty() &&
             (entries_.size() >= kEntries || used_ + blob->size > kBudget)) {
        size_t oldest = 0;
        for (size_t i = 1; i < entries_.size(); ++i) {
          if (entries_[i].used < entries_[oldest].used) oldest = i;
        }
        used_ -= entries_[oldest].blob->size;
        entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(oldest));
      }
      entries_.push_back({path, v, std::move(blob), ++clock_});
      used_ += entries_.back().blob->size;
    } catch (...) {
      // Nothing kept is as good as anything kept.
    }
  }

 private:
  struct Entry {
    std::string path;
    Version version;
    std::shared_ptr<const Blob> blob;
    uint64_t used = 0;
  };
  void Drop(const std::string& path) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == path) {
        used_ -= entries_[i].blob->size;
        entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t used_ = 0;
  uint64_t clock_ = 0;
};

// Never destroyed, so that unload may read files in any order of teardown.
SnapshotCache& Cache() {
  static SnapshotCache* cache = new SnapshotCache;
  return *cache;
}

// The file's bytes, read once (or taken from the snapshot cache). The
// service keeps no text of its own that differs from the file (it reads
// the file again whenever it changed), so these bytes are what its calls
// would parse. Only a regular disk file is read.
class FileBytes {
 public:
  explicit FileBytes(const char* file) : path_(file) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExA(file, GetFileExInfoStandard, &a)) {
      const DWORD error = GetLastError();
      missing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      return;
    }
    if ((a.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return;
    }
    const Version seen{(uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow,
                       TimeValue(a.ftLastWriteTime)};
    blob_ = Cache().Find(path_, seen);
    if (blob_ != nullptr) {
      version_ = seen;
      ok_ = true;
      return;
    }
    const uint64_t read_at = WallClock();
    HANDLE h = CreateFileA(
        file, GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NotInherited(),
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      missing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      return;
    }
    // Size and time through the calls that ask nothing of the volume:
    // GetFileInformationByHandle also fetches the volume's serial number,
    // which under Wine is a round trip to its mount manager and made reads
    // under load several times dearer. (A folder cannot be opened here.)
    LARGE_INTEGER size{};
    FILETIME written{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) &&
        GetFileTime(h, nullptr, nullptr, &written)) {
      version_ = {static_cast<uint64_t>(size.QuadPart), TimeValue(written)};
      if (version_.size < kLargestRead) {
        auto blob = std::make_shared<Blob>();
        const size_t n = static_cast<size_t>(version_.size);
        blob->bytes.reset(new (std::nothrow) char[n + 1]);
        DWORD got = 0;
        ok_ = blob->bytes != nullptr &&
              ReadFile(h, blob->bytes.get(), static_cast<DWORD>(n), &got,
                       nullptr) &&
              got == n;
        blob->size = got;
        if (ok_) blob_ = std::move(blob);
      }
    }
    CloseHandle(h);
    if (ok_) Cache().Keep(path_, version_, blob_, false, read_at);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool missing() const { return missing_; }
  bool ok() const { return ok_; }
  const char* begin() const {
    return blob_ != nullptr ? blob_->bytes.get() : "";
  }
  const char* end() const {
    return begin() + (blob_ != nullptr ? blob_->size : 0);
  }
  const std::string& path() const { return path_; }
  // The version read; zero for a missing file.
  const Version& version() const { return version_; }

 private:
  std::string path_;
  std::shared_ptr<const Blob> blob_;
  Version version_;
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
                      uint32_t* lengths, const char* file, uint32_t* error) {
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
      if (error != nullptr) *error = kErrorNotEnoughMemory;
      return false;
    }
    i += run;
  }
  return true;
}

namespace {

// A wide copy of a narrow text, converted as the narrow service converts
// it (the ANSI code page); false when memory ran out.
bool Widen(const char* text, std::wstring* out) {
  out->clear();
  if (text == nullptr) return true;
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_ACP, 0, text, -1, out->data(), n) == n;
}

// One key through the service: the narrow call, or for a value it cannot
// take the wide call with the same conversion.
bool ServiceWrite(const char* section, const char* key, const char* value,
                  const char* file) {
  if (value == nullptr || std::strlen(value) <= kLongestNarrowValue) {
    return WritePrivateProfileStringA(section, key, value, file) != FALSE;
  }
  try {
    std::wstring s, k, v, f;
    if (!Widen(section, &s) || !Widen(key, &k) || !Widen(value, &v) ||
        !Widen(file, &f)) {
      return false;
    }
    return WritePrivateProfileStringW(section != nullptr ? s.c_str() : nullptr,
                                      key != nullptr ? k.c_str() : nullptr,
                                      v.c_str(), f.c_str()) != FALSE;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool WriteKeyByKey(const char* section, const ProfileEntry* entries,
                   size_t count, const char* file) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    ok = ServiceWrite(section, entries[i].key, entries[i].value, file) && ok;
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

bool Ascii(Span s) {
  for (size_t i = 0; i < s.n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s.p[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Whether the service, rewriting the file, would give back exactly its
// bytes: printable ASCII lines, each ending in CR LF, none blank, none
// with blanks at its ends; headers "[name]" with a trimmed name that is not
// empty, and key lines with no blanks around the first "=" and a name that
// is not empty. Other bytes pass through the code page, and other lines
// change shape, so such files are left to the service.
bool Canonical(const FileBytes& f) {
  const char* p = f.begin();
  const char* const end = f.end();
  while (p < end) {
    const char* cr = static_cast<const char*>(
        std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (cr == nullptr || cr + 1 >= end || cr[1] != '\n') return false;
    const Span line{p, static_cast<size_t>(cr - p)};
    p = cr + 2;
    if (line.n == 0 || !Ascii(line) || Trimmed(line).n != line.n) return false;
    if (line.p[0] == '[' &&
        std::memchr(line.p + 1, ']', line.n - 1) != nullptr) {
      if (line.p[line.n - 1] != ']') return false;
      const Span name{line.p + 1, line.n - 2};
      if (name.n == 0 || Trimmed(name).n != name.n) return false;
      continue;
    }
    const char* eq = static_cast<const char*>(std::memchr(line.p, '=', line.n));
    if (eq == nullptr) continue;
    const Span name{line.p, static_cast<size_t>(eq - line.p)};
    const Span value{eq + 1, static_cast<size_t>(line.p + line.n - eq - 1)};
    if (name.n == 0 || Trimmed(name).n != name.n ||
        (value.n > 0 && Trimmed(value).n != value.n)) {
      return false;
    }
  }
  return true;
}

// Where the lines of the first section of that name lie in a canonical
// file: [body, body_end); found is false for a missing section.
struct SectionPlace {
  bool found = false;
  size_t body = 0;
  size_t body_end = 0;
};

SectionPlace FindSection(const FileBytes& f, Span wanted) {
  SectionPlace place;
  const char* const begin = f.begin();
  const char* const end = f.end();
  for (const char* p = begin; p < end;) {
    const char* cr = static_cast<const char*>(
        std::memchr(p, '\r', static_cast<size_t>(end - p)));
    const Span line{p, static_cast<size_t>(cr - p)};
    const char* next = cr + 2;
    const bool header =
        line.p[0] == '[' && std::memchr(line.p + 1, ']', line.n - 1) != nullptr;
    if (header) {
      if (place.found) {
        place.body_end = static_cast<size_t>(p - begin);
        return place;
      }
      if (SameName(Span{line.p + 1, line.n - 2}, wanted)) {
        place.found = true;
        place.body = static_cast<size_t>(next - begin);
      }
    }
    p = next;
  }
  place.body_end = static_cast<size_t>(end - begin);
  return place;
}

// Renames the open file over `path`, replacing what is there.
bool RenameOpenFile(HANDLE h, const std::string& path) {
  try {
    std::wstring target;
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int n =
        MultiByteToWideChar(code_page, 0, path.c_str(), -1, nullptr, 0);
    if (n <= 1) return false;
    target.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(code_page, 0, path.c_str(), -1, target.data(), n) !=
        n) {
      return false;
    }
    const size_t name_bytes = (static_cast<size_t>(n) - 1) * sizeof(WCHAR);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(WCHAR));
    return SetFileInformationByHandle(h, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) !=
           FALSE;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Writes all of `text` as the file's new version: a new file beside it,
// stamped and then renamed over it. False, with the file as it was, when
// any step fails. `replaced` is the version it replaces.
bool ReplaceFile(const std::string& path, const Blob& text,
                 const Version& replaced, uint64_t* stamp) {
  // One name per target: its writers hold the host's files lock, and a
  // writer ended before its rename leaves one file that the next writer
  // takes over. Opened for no one else, so a writer without the lock fails
  // here and leaves the write to the service.
  const std::string temp = path + ".zrtmp";
  if (temp.size() >= MAX_PATH) return false;
  HANDLE h =
      CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, 0, NotInherited(),
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileType(h) == FILE_TYPE_DISK;
  for (size_t done = 0; ok && done < text.size;) {
    const size_t chunk = std::min<size_t>(text.size - done, size_t{1} << 24);
    DWORD wrote = 0;
    ok = WriteFile(h, text.bytes.get() + done, static_cast<DWORD>(chunk),
                   &wrote, nullptr) &&
         wrote == chunk;
    done += wrote;
  }
  // A time past the version it replaces and past the clock, so that no
  // version before it, nor a system-set time, can carry the same one.
  // The clock moves in ticks, and a write by another program within this
  // tick gets the tick's own time: one step past it keeps them apart.
  uint64_t t = std::max<uint64_t>(WallClock(), replaced.write_time) + 1;
  const FILETIME ft = FileTimeOf(t);
  ok = ok && SetFileTime(h, nullptr, nullptr, &ft);
  // Renamed through the open handle where the system allows it, which
  // saves the rename opening the file again by its name (under Wine that
  // halves the cost of a write); otherwise by name once it is closed.
  bool renamed = ok && RenameOpenFile(h, path);
  ok = CloseHandle(h) && ok;
  ok = ok && (renamed || MoveFileExA(temp.c_str(), path.c_str(),
                                     MOVEFILE_REPLACE_EXISTING));
  if (!ok) {
    DeleteFileA(temp.c_str());
    return false;
  }
  *stamp = t;
  return true;
}

// The section's lines rewritten by this layer in a file the service would
// rewrite unchanged: exactly the bytes the service leaves. kNotHere when
// the file is not such a file or the new version could not be put in
// place; the service then writes instead.
enum class OwnWrite { kWritten, kNotHere };

OwnWrite WriteSectionItself(const FileBytes& bytes, Span section,
                            const std::vector<Line>& lines) {
  if (section.n == 0 || Trimmed(section).n != section.n || !Ascii(section) ||
      !Canonical(bytes)) {
    return OwnWrite::kNotHere;
  }
  const SectionPlace place = FindSection(bytes, section);
  const size_t size = static_cast<size_t>(bytes.end() - bytes.begin());
  size_t body = 0;
  for (const Line& line : lines) body += line.name.n + line.value.n + 3;
  const size_t head = place.found ? place.body : size;
  const size_t tail = place.found ? size - place.body_end : 0;
  const size_t header = place.found ? 0 : section.n + 4;
  auto blob = std::make_shared<Blob>();
  blob->size = head + header + body + tail;
  blob->bytes.reset(new (std::nothrow) char[blob->size + 1]);
  if (blob->bytes == nullptr) return OwnWrite::kNotHere;
  char* out = blob->bytes.get();
  auto put = [&out](const char* p, size_t n) {
    std::memcpy(out, p, n);
    out += n;
  };
  put(bytes.begin(), head);
  if (!place.found) {
    put("[", 1);
    put(section.p, section.n);
    put("]\r\n", 3);
  }
  for (const Line& line : lines) {
    put(line.name.p, line.name.n);
    put("=", 1);
    put(line.value.p, line.value.n);
    put("\r\n", 2);
  }
  if (place.found) put(bytes.begin() + place.body_end, tail);
  uint64_t stamp = 0;
  if (!ReplaceFile(bytes.path(), *blob, bytes.version(), &stamp)) {
    return OwnWrite::kNotHere;
  }
  const Version written{blob->size, stamp};
  Cache().Keep(bytes.path(), written, std::move(blob), true, 0);
  return OwnWrite::kWritten;
}

}  // namespace

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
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
    if (WriteSectionItself(bytes, Span{section, std::strlen(section)}, lines) ==
        OwnWrite::kWritten) {
      return true;
    }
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
    // The section call takes values of any length.
    return WritePrivateProfileSectionA(section, text.data(), file) != FALSE;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  const ProfileEntry entry{key, value};
  if (section != nullptr && Trimmed(section).n > 0 && PlainEntry(entry)) {
    return WriteProfileStrings(section, &entry, 1, file);
  }
  return ServiceWrite(section, key, value, file);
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
    if (!GetProfileValues(&key, 1, &value, nullptr, file, nullptr)) {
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

}  // namespace zaridere::platform::os
