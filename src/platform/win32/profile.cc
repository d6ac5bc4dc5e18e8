// SPDX-License-Identifier: MIT
// The Win32 private-profile services, with the several-key calls built on
// one read or one rewrite of the section where that leaves the file exactly
// as key-by-key calls would. The file is read and its section rewritten
// through the profile text model (src/profile/); what the model cannot
// vouch for is left to the services, except a file that the services read
// otherwise than they rewrite it (ModelFile): that one is read and written
// through the model only.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/name_list.h"
#include "common/platform.h"
#include "platform/win32/win.h"
#include "profile/edit.h"
#include "profile/encoding.h"
#include "profile/index.h"
#include "profile/limits.h"
#include "profile/lines.h"

namespace zaridere::platform::os {

using std::string_view;

namespace {

// Whether the file is over the bound of its kind: damaged, and not handed
// to the services, which would read it whole.
bool TooLarge(const char* file) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (file == nullptr ||
      !GetFileAttributesExA(file, GetFileExInfoStandard, &a)) {
    return false;
  }
  return ((uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow) >
         profile::LargestFile(file);
}

}  // namespace

uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file) {
  // The service would list names for a null section or key. A damaged file
  // reads as a missing one, as on POSIX.
  if (section == nullptr || key == nullptr || TooLarge(file)) {
    return static_cast<uint32_t>(def);
  }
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

char* CopyOf(string_view s) {
  char* copy = static_cast<char*>(Alloc(s.size() + 1));
  if (copy != nullptr) {
    std::memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
  }
  return copy;
}

// A name as the model looks it up: trimmed, and none that the model and
// the services could split differently (a line break in it).
bool PlainName(const char* name, string_view* trimmed) {
  *trimmed = profile::Trim(name);
  return !trimmed->empty() && !profile::BreaksLines(name);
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

// The bytes of an edited text, as a file's new version.
std::shared_ptr<Blob> BlobOf(profile::Edited* text) {
  auto blob = std::make_shared<Blob>();
  blob->bytes = std::move(text->bytes);
  blob->size = text->size;
  return blob;
}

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
// would parse. Only a regular disk file is read, and none over the bound
// of its kind (too_large(): the file is damaged, and it is neither read nor
// handed to the services, which would read it whole).
class FileBytes {
 public:
  explicit FileBytes(const char* file)
      : path_(file), largest_(profile::LargestFile(file)) {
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
    if (seen.size > largest_) {
      too_large_ = true;
      return;
    }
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
      too_large_ = version_.size > largest_;
      if (!too_large_ && version_.size < kLargestRead) {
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
  bool too_large() const { return too_large_; }
  string_view text() const {
    return blob_ != nullptr ? string_view(blob_->bytes.get(), blob_->size)
                            : string_view();
  }
  const std::string& path() const { return path_; }
  // The version read; zero for a missing file.
  const Version& version() const { return version_; }

 private:
  std::string path_;
  uint64_t largest_;
  std::shared_ptr<const Blob> blob_;
  Version version_;
  bool ok_ = false;
  bool missing_ = false;
  bool too_large_ = false;
};

void ClearValues(char** values, uint32_t* lengths, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Free(values[i]);
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
}

// Text converted between two code pages through UTF-16, as the services
// convert the names and values of a file with a byte-order mark (the ANSI
// code page by best fit where it lacks a character). False when the text
// cannot be converted or memory ran out.
bool Convert(UINT from, UINT to, string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  if (in.size() > 0x3FFFFFFF) return false;
  const int n = static_cast<int>(in.size());
  const int wide = MultiByteToWideChar(from, 0, in.data(), n, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring w(static_cast<size_t>(wide), L'\0');
  if (MultiByteToWideChar(from, 0, in.data(), n, w.data(), wide) != wide) {
    return false;
  }
  const int bytes =
      WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out->resize(static_cast<size_t>(bytes));
  return WideCharToMultiByte(to, 0, w.data(), wide, out->data(), bytes, nullptr,
                             nullptr) == bytes;
}

// A file that the services read otherwise than their own rewrite of it
// reads (profile::ServicesReadAlike) is read and written here, through the
// model only. Their write of "k" into a file with the line "k \0=1" adds a
// second "k" behind the first, which their rewrite makes "k =1" and which
// their reads then find; the model reads such a file at once as their
// rewrite reads it, and so finds and replaces that line.
//
// The model's text of the file: its bytes, or for a file with a byte-order
// mark its text in UTF-8, whose names and values pass to and from the
// callers in the ANSI code page.
class ModelFile {
 public:
  explicit ModelFile(const FileBytes& bytes) : bytes_(bytes) {
    if (!bytes.ok()) return;
    encoding_ = profile::DetectEncoding(bytes.text());
    if (encoded()) decoded_ = profile::Decode(bytes.text(), encoding_);
    only_ = !profile::ServicesReadAlike(text());
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // Whether the file is read and written through the model only.
  bool only() const { return only_; }
  string_view text() const {
    return encoded() ? string_view(decoded_) : bytes_.text();
  }
  // A caller's name or value as the text spells it, and back.
  bool In(string_view ansi, std::string* out) const {
    if (!encoded()) {
      out->assign(ansi);
      return true;
    }
    return Convert(CP_ACP, CP_UTF8, ansi, out);
  }
  bool Out(string_view text, std::string* ansi) const {
    if (!encoded()) {
      ansi->assign(text);
      return true;
    }
    return Convert(CP_UTF8, CP_ACP, text, ansi);
  }
  // The file's bytes for a new text.
  std::shared_ptr<Blob> Bytes(profile::Edited* text) const {
    if (!encoded()) return BlobOf(text);
    const std::string file =
        profile::Encode(string_view(text->bytes.get(), text->size), encoding_);
    auto blob = std::make_shared<Blob>();
    blob->bytes.reset(new char[file.size() + 1]);
    std::memcpy(blob->bytes.get(), file.data(), file.size());
    blob->size = file.size();
    return blob;
  }

 private:
  bool encoded() const { return encoding_ != profile::Encoding::kAnsi; }

  const FileBytes& bytes_;
  profile::Encoding encoding_ = profile::Encoding::kAnsi;
  std::string decoded_;
  bool only_ = false;
};

}  // namespace

char* GetProfileKeys(const char* section, const char* file) {
  if (section == nullptr) return nullptr;
  // A damaged file lists no keys, as on POSIX.
  if (TooLarge(file)) return static_cast<char*>(Alloc(1));
  try {
    const FileBytes bytes(file);
    if (bytes.too_large()) return static_cast<char*>(Alloc(1));
    const ModelFile model(bytes);
    if (model.only()) {
      std::string name;
      if (!model.In(profile::Trim(section), &name)) return nullptr;
      std::vector<string_view> names;
      profile::KeysOf(model.text(), name, &names);
      std::string list;
      for (string_view n : names) {
        if (!model.Out(n, &name)) return nullptr;
        AppendName(&list, name);
      }
      return AllocNameList(list);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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

namespace {

// The value as a read delivers it: one outer pair of quotes removed, in a
// new Alloc'd copy (null when memory ran out), its length in *n.
char* Deliver(string_view stored, uint32_t* n) {
  const string_view v = profile::StripQuotes(stored);
  *n = static_cast<uint32_t>(v.size());
  return CopyOf(v);
}

// The keys of a file that is read through the model only (ModelFile).
// False when memory ran out.
bool ReadThroughModel(const ModelFile& model, const char* section,
                      const char* const* keys, size_t count, char** values,
                      uint32_t* lengths) {
  const string_view text = model.text();
  const profile::Index index(text);
  std::string name;
  if (!model.In(profile::Trim(section), &name)) return false;
  const profile::Index::Section* found = index.FindSection(text, name);
  std::string value;
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == nullptr) continue;
    if (!model.In(profile::Trim(keys[i]), &name)) return false;
    const std::optional<profile::Index::Key> k =
        index.FindKey(text, found, name);
    if (!k || !k->has_value) continue;
    if (!model.Out(text.substr(k->value_off, k->value_len), &value)) {
      return false;
    }
    uint32_t n = 0;
    values[i] = Deliver(value, &n);
    if (values[i] == nullptr) return false;
    if (lengths != nullptr) lengths[i] = n;
  }
  return true;
}

enum class Read { kDone, kOutOfMemory, kTooLarge };

// GetProfileStrings, telling a damaged file apart.
Read ReadKeys(const char* section, const char* const* keys, size_t count,
              char** values, uint32_t* lengths, const char* file) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = nullptr;
    if (lengths != nullptr) lengths[i] = 0;
  }
  if (count == 0 || section == nullptr || keys == nullptr) return Read::kDone;
  bool oom = false;
  try {
    const FileBytes bytes(file);
    if (bytes.too_large()) return Read::kTooLarge;
    if (bytes.missing()) return Read::kDone;
    const ModelFile model(bytes);
    if (model.only()) {
      oom = !ReadThroughModel(model, section, keys, count, values, lengths);
    } else {
      string_view name;
      std::vector<profile::KeyLine> lines;
      const bool plain =
          PlainName(section, &name) &&
          profile::PlainSection(bytes.text(), name, false, &lines);
      for (size_t i = 0; i < count && !oom; ++i) {
        // A null key would list the section's keys; it stands for no key.
        if (keys[i] == nullptr) continue;
        uint32_t n = 0;
        string_view key;
        if (!plain || !PlainName(keys[i], &key)) {
          values[i] = ReadWhole(section, keys[i], file, &n, &oom);
        } else {
          for (const profile::KeyLine& line : lines) {
            if (!profile::NamesEqual(line.name, key)) continue;
            values[i] = Deliver(line.value, &n);
            oom = values[i] == nullptr;
            break;
          }
        }
        if (lengths != nullptr && values[i] != nullptr) lengths[i] = n;
      }
    }
  } catch (const std::bad_alloc&) {
    oom = true;
  }
  if (oom) {
    ClearValues(values, lengths, count);
    return Read::kOutOfMemory;
  }
  return Read::kDone;
}

}  // namespace

bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file) {
  // A damaged file reads as every key missing, as on POSIX.
  if (ReadKeys(section, keys, count, values, lengths, file) ==
      Read::kOutOfMemory) {
    NoteFailure(file, ERROR_NOT_ENOUGH_MEMORY);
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
    const Read read =
        ReadKeys(keys[i].section, names, run, values + i,
                 lengths != nullptr ? lengths + i : nullptr, file);
    if (read != Read::kDone) {
      ClearValues(values, lengths, count);
      // A damaged file is not a missing one: its keys are not gone.
      if (read == Read::kTooLarge) SetLastError(ERROR_FILE_TOO_LARGE);
      NoteFailure(file, read == Read::kTooLarge ? ERROR_FILE_TOO_LARGE
                                                : ERROR_NOT_ENOUGH_MEMORY);
      if (error != nullptr) {
        *error = read == Read::kTooLarge ? kErrorFileTooLarge
                                         : kErrorNotEnoughMemory;
      }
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
// would.
bool PlainEntry(const ProfileEntry& e) {
  return e.key != nullptr && e.value != nullptr &&
         profile::IsPlainLine(e.key, e.value);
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

// Puts `blob` in place as the file's new version and keeps it in the
// snapshot cache. False, with the file as it was, when that failed.
bool PutInPlace(const FileBytes& bytes, std::shared_ptr<Blob> blob) {
  uint64_t stamp = 0;
  if (!ReplaceFile(bytes.path(), *blob, bytes.version(), &stamp)) return false;
  const Version written{blob->size, stamp};
  Cache().Keep(bytes.path(), written, std::move(blob), true, 0);
  return true;
}

// The section's lines rewritten by this layer in a file the service would
// rewrite unchanged: exactly the bytes the service leaves. kNotHere when
// the file is not such a file or the new version could not be put in
// place; the service then writes instead.
enum class OwnWrite { kWritten, kNotHere };

OwnWrite WriteSectionItself(const FileBytes& bytes, string_view section,
                            const std::vector<profile::KeyLine>& lines) {
  const string_view text = bytes.text();
  profile::SpliceSite place;
  if (!profile::FindSpliceSite(text, section, &place)) {
    return OwnWrite::kNotHere;
  }
  profile::Edited spliced;
  if (!profile::SpliceSection(text, place, section, lines.data(), lines.size(),
                              &spliced)) {
    return OwnWrite::kNotHere;
  }
  return PutInPlace(bytes, BlobOf(&spliced)) ? OwnWrite::kWritten
                                             : OwnWrite::kNotHere;
}

// The entries written by the model into a file that is read and written
// through the model only (ModelFile), as one new version. Never left to
// the services: their write would look for the keys where their reading of
// the file puts them, which is not where their rewrite of it does. False
// when a name could not be converted or the version not be put in place.
bool WriteThroughModel(const FileBytes& bytes, const ModelFile& model,
                       const char* section, const ProfileEntry* entries,
                       size_t count) {
  std::string name;
  // Names and values as the text spells them; null ones stay null.
  std::vector<std::string> spelled(2 * count);
  std::vector<profile::Edit> edits(count);
  if (!model.In(section, &name)) return false;
  for (size_t i = 0; i < count; ++i) {
    const char* given[2] = {entries[i].key, entries[i].value};
    const char** edit[2] = {&edits[i].key, &edits[i].value};
    for (int j = 0; j < 2; ++j) {
      *edit[j] = nullptr;
      if (given[j] == nullptr) continue;
      std::string& text = spelled[2 * i + static_cast<size_t>(j)];
      if (!model.In(given[j], &text)) return false;
      *edit[j] = text.c_str();
    }
  }
  const string_view text = model.text();
  const profile::Index index(text);
  profile::Edited out;
  // Nothing differs: the service would not touch the file either.
  if (!profile::Apply(text, index, name, edits.data(), count, &out)) {
    return true;
  }
  return PutInPlace(bytes, model.Bytes(&out));
}

}  // namespace

namespace {

// Notes why a write of `file` failed; a failure of our own making that
// left no system code is a write fault.
void NoteWriteFailure(const char* file) {
  const DWORD error = GetLastError();
  NoteFailure(file, error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT);
}

bool WriteStrings(const char* section, const ProfileEntry* entries,
                  size_t count, const char* file) {
  if (section == nullptr || file == nullptr || count == 0) {
    return WriteKeyByKey(section, entries, count, file);
  }
  try {
    const FileBytes bytes(file);
    // A damaged file is left as it is, and not handed to the services.
    if (bytes.too_large()) {
      SetLastError(ERROR_FILE_TOO_LARGE);
      return false;
    }
    const ModelFile model(bytes);
    if (model.only()) {
      return WriteThroughModel(bytes, model, section, entries, count);
    }
    string_view name;
    bool plain = PlainName(section, &name);
    for (size_t i = 0; i < count && plain; ++i) plain = PlainEntry(entries[i]);
    if (!plain || (!bytes.ok() && !bytes.missing())) {
      return WriteKeyByKey(section, entries, count, file);
    }
    std::vector<profile::KeyLine> lines;
    if (!profile::PlainSection(bytes.text(), name, true, &lines) &&
        !bytes.missing()) {
      return WriteKeyByKey(section, entries, count, file);
    }
    // Each entry replaces the first line of its name or is appended, in
    // order, as the key-by-key writes do.
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
      const string_view key = entries[i].key;
      const string_view value = entries[i].value;
      bool found = false;
      for (profile::KeyLine& line : lines) {
        if (!profile::NamesEqual(line.name, key)) continue;
        if (line.value != value) {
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
    if (WriteSectionItself(bytes, section, lines) == OwnWrite::kWritten) {
      return true;
    }
    size_t size = 1;
    for (const profile::KeyLine& line : lines) {
      size += line.name.size() + line.value.size() + 2;
    }
    std::vector<char> text;
    text.reserve(size);
    for (const profile::KeyLine& line : lines) {
      text.insert(text.end(), line.name.begin(), line.name.end());
      text.push_back('=');
      text.insert(text.end(), line.value.begin(), line.value.end());
      text.push_back('\0');
    }
    text.push_back('\0');
    // The section call takes values of any length.
    return WritePrivateProfileSectionA(section, text.data(), file) != FALSE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
  const bool written = WriteStrings(section, entries, count, file);
  if (!written) NoteWriteFailure(file);
  return written;
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  const ProfileEntry entry{key, value};
  return WriteProfileStrings(section, &entry, 1, file);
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

// Every read checks its file anyway (one attribute query), which costs no
// more than the view would spare.
void BeginFilesView() {}
void EndFilesView() {}

}  // namespace zaridere::platform::os
