// SPDX-License-Identifier: MIT
// The per-user registry store: one text file,
// $XDG_CONFIG_HOME/vuvezored/registry (~/.config/vuvezored/registry by
// default), that people can read and edit. Keys are blocks, values lines:
//
//   [Software\Vuvezored\Error Report]
//   "LOG_FLAG"="f"
//   "lastcall_app_id"=dword:100
//   "odd"=hex(3):00,ff
//
// A key line holds the key's path with '\' between levels; a byte of a level
// that would disturb the line (a control byte, DEL, '%', or a byte that is
// not part of valid UTF-8) is written %HH. A value line holds the quoted
// value name and the data: "text" for type 1 (REG_SZ), dword:<decimal> for
// type 4 (REG_DWORD) of four bytes, hex(<type>):<bytes> for every other type
// and size. Inside quotes \\ \" \n \r \t \0 and \xHH stand for the bytes
// that would otherwise break the line or are not valid UTF-8, so any bytes
// round-trip exactly while text stays readable. Lines starting with ';' or
// '#', and lines this store does not understand, are kept where they are.
//
// Every parent of a key has its own block, so the file lists the hierarchy.
// Names compare without regard to ASCII case; the first spelling is kept.
// Every operation reads the file again (other processes change it), through
// the snapshot cache of atomic_file, and every change is one atomic rewrite
// under the writer lock, so concurrent writers lose nothing.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/interned.h"
#include "common/platform.h"
#include "platform/posix/atomic_file.h"
#include "platform/posix/error.h"
#include "platform/posix/folders.h"

namespace zaridere::platform::os {

struct types::RegistryKeyObject {
  std::vector<std::string> path;  // the levels as the caller spelled them
};

namespace {

using std::string_view;

bool NamesEqual(string_view a, string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

bool PathsEqual(const std::vector<std::string>& a,
                const std::vector<std::string>& b, size_t levels) {
  if (a.size() < levels || b.size() < levels) return false;
  for (size_t i = 0; i < levels; ++i) {
    if (!NamesEqual(a[i], b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Where the store lives.

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are to be ignored, as the XDG rules say.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home = folders::HomeFolder();
  return home.empty() ? home : home + "/.config";
}

std::string StoreFolder() {
  std::string home = ConfigHome();
  return home.empty() ? home : home + "/vuvezored";
}

std::string StoreFile() {
  std::string folder = StoreFolder();
  return folder.empty() ? folder : folder + "/registry";
}

// ---------------------------------------------------------------------------
// Escapes.

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, surrogates or code points past U+10FFFF.
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
  if (c == 0xED && b(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
  return n;
}

// Appends bytes as the inside of a quoted string.
void AppendQuoted(string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Length(s, i)) {
        out->append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '\\':
        out->append("\\\\");
        continue;
      case '"':
        out->append("\\\"");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      case '\0':
        out->append("\\0");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c >= 0x7F) {
      out->append("\\x").push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Parses a quoted string at line[*at] (the opening quote); leaves *at past
// the closing one. False when it is not well formed.
bool ParseQuoted(string_view line, size_t* at, std::string* out) {
  size_t i = *at;
  if (i >= line.size() || line[i] != '"') return false;
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= line.size()) return false;
    switch (line[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '0':
        out->push_back('\0');
        break;
      case 'x': {
        if (i + 2 >= line.size()) return false;
        int hi = HexDigitValue(line[i + 1]);
        int lo = HexDigitValue(line[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

void AppendLevel(string_view level, std::string* out) {
  for (size_t i = 0; i < level.size();) {
    unsigned char c = static_cast<unsigned char>(level[i]);
    size_t n = c >= 0x80 ? Utf8Length(level, i) : 0;
    if (n > 0) {
      out->append(level.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    if (c < 0x20 || c >= 0x7F || c == '%') {
      out->push_back('%');
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

std::string ParseLevel(string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = -1;
    int lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = HexDigitValue(text[i + 1]);
      lo = HexDigitValue(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The levels of a path: the pieces between '\' (empty pieces, from a leading,
// trailing or doubled '\', are skipped).
std::vector<std::string> SplitPath(string_view path, bool escaped) {
  std::vector<std::string> levels;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == string_view::npos) end = path.size();
    string_view piece = path.substr(start, end - start);
    if (!piece.empty()) {
      levels.push_back(escaped ? ParseLevel(piece) : std::string(piece));
    }
    start = end + 1;
  }
  return levels;
}

// ---------------------------------------------------------------------------
// The store as a model.

struct Value {
  std::string name;
  uint32_t type;
  std::string data;
};

struct Item {
  std::optional<Value> value;  // or a line kept as it stood
  std::string text;
};

struct Key {
  std::vector<std::string> path;
  std::vector<Item> items;
};

struct Store {
  std::vector<std::string> preamble;  // lines before the first key
  std::vector<Key> keys;
};

// The first lines of a new store, for the people who open it.
constexpr const char* kPreamble[] = {
    "; Per-user registry store. [key\\path] starts a key; each value is",
    "; \"name\"=\"text\", \"name\"=dword:<decimal> or "
    "\"name\"=hex(<type>):<bytes>.",
};

string_view TrimBlanks(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWith(string_view s, string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ParseUnsigned(string_view s, uint64_t limit, uint64_t* out) {
  int base = 10;
  if (StartsWith(s, "0x") || StartsWith(s, "0X")) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

std::optional<Value> ParseValue(string_view line) {
  Value v;
  size_t at = 0;
  if (!ParseQuoted(line, &at, &v.name)) return std::nullopt;
  string_view rest = TrimBlanks(line.substr(at));
  if (rest.empty() || rest[0] != '=') return std::nullopt;
  rest = TrimBlanks(rest.substr(1));
  if (!rest.empty() && rest[0] == '"') {
    size_t end = 0;
    if (!ParseQuoted(rest, &end, &v.data) || end != rest.size()) {
      return std::nullopt;
    }
    v.type = kRegSz;
    return v;
  }
  if (StartsWith(rest, "dword:")) {
    uint64_t n = 0;
    if (!ParseUnsigned(TrimBlanks(rest.substr(6)), 0xFFFFFFFFu, &n)) {
      return std::nullopt;
    }
    v.type = kRegDword;
    for (int i = 0; i < 4; ++i) v.data.push_back(char((n >> (8 * i)) & 0xFF));
    return v;
  }
  uint64_t type = 3;  // "hex:" alone is the binary type
  if (StartsWith(rest, "hex(")) {
    size_t close = rest.find(')');
    if (close == string_view::npos ||
        !ParseUnsigned(rest.substr(4, close - 4), 0xFFFFFFFFu, &type)) {
      return std::nullopt;
    }
    rest.remove_prefix(close + 1);
  } else if (StartsWith(rest, "hex")) {
    rest.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  v.type = static_cast<uint32_t>(type);
  while (!(rest = TrimBlanks(rest)).empty()) {
    if (rest.size() < 2) return std::nullopt;
    int hi = HexDigitValue(rest[0]);
    int lo = HexDigitValue(rest[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v.data.push_back(static_cast<char>(hi * 16 + lo));
    rest.remove_prefix(2);
    rest = TrimBlanks(rest);
    if (!rest.empty()) {
      if (rest[0] != ',') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  return v;
}

Key* FindKey(Store& store, const std::vector<std::string>& path) {
  for (Key& k : store.keys) {
    if (k.path.size() == path.size() && PathsEqual(k.path, path, path.size())) {
      return &k;
    }
  }
  return nullptr;
}

Store Parse(string_view bytes) {
  Store store;
  Key* current = nullptr;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    string_view raw = bytes.substr(0, lf);
    bytes.remove_prefix(lf == string_view::npos ? bytes.size() : lf + 1);
    string_view line = TrimBlanks(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::vector<std::string> path =
          SplitPath(line.substr(1, line.size() - 2), true);
      // A key listed twice (a hand edit) is one key: later lines join the
      // first block, and its values come after the first block's.
      current = FindKey(store, path);
      if (current == nullptr) {
        store.keys.push_back({std::move(path), {}});
        current = &store.keys.back();
      }
      continue;
    }
    Item item;
    if (line.front() == '"') item.value = ParseValue(line);
    if (!item.value) item.text = std::string(line);
    if (current != nullptr) {
      current->items.push_back(std::move(item));
    } else {
      store.preamble.push_back(std::string(line));
    }
  }
  return store;
}

void AppendValue(const Value& v, std::string* out) {
  AppendQuoted(v.name, out);
  out->push_back('=');
  if (v.type == kRegSz) {
    AppendQuoted(v.data, out);
  } else if (v.type == kRegDword && v.data.size() == 4) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) {
      n = n << 8 | static_cast<unsigned char>(v.data[i]);
    }
    out->append("dword:").append(std::to_string(n));
  } else {
    out->append("hex(").append(std::to_string(v.type)).append("):");
    for (size_t i = 0; i < v.data.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(v.data[i]);
      if (i > 0) out->push_back(',');
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 15]);
    }
  }
}

std::string Serialize(const Store& store) {
  std::string out;
  for (const std::string& line : store.preamble) out.append(line).append("\n");
  for (const Key& k : store.keys) {
    if (!out.empty()) out.push_back('\n');
    out.push_back('[');
    for (size_t i = 0; i < k.path.size(); ++i) {
      if (i > 0) out.push_back('\\');
      AppendLevel(k.path[i], &out);
    }
    out.append("]\n");
    for (const Item& item : k.items) {
      if (item.value) {
        AppendValue(*item.value, &out);
      } else {
        out.append(item.text);
      }
      out.push_back('\n');
    }
  }
  return out;
}

// Adds every missing level of `path`; a new key goes after the last key below
// its parent, so that a subtree stays together. The root gets a block only
// when it is opened itself. Answers the key and whether anything was added.
Key* EnsureKey(Store& store, const std::vector<std::string>& path,
               bool* added) {
  std::vector<std::string> spelled;  // the levels so far, as first spelled
  for (size_t levels = 0; levels <= path.size(); ++levels) {
    if (levels > 0) spelled.push_back(path[levels - 1]);
    if (Key* existing = FindKey(store, spelled)) {
      spelled = existing->path;
      continue;
    }
    if (levels == 0) continue;
    size_t at = store.keys.size();
    if (levels > 1) {
      for (size_t i = 0; i < store.keys.size(); ++i) {
        if (PathsEqual(store.keys[i].path, path, levels - 1)) at = i + 1;
      }
    }
    store.keys.insert(store.keys.begin() + static_cast<ptrdiff_t>(at),
                      Key{spelled, {}});
    *added = true;
  }
  if (path.empty() && FindKey(store, path) == nullptr) {
    store.keys.push_back(Key{{}, {}});
    *added = true;
  }
  return FindKey(store, path);
}

uint32_t UpdateStore(atomic_file::FunctionRef<bool(Store& store)> change) {
  std::string file = StoreFile();
  if (file.empty()) return kErrorPathNotFound;
  auto update = [&](const atomic_file::FileImage* current,
                    std::string* replacement) {
    Store store = current != nullptr ? Parse(current->bytes()) : Store{};
    if (current == nullptr) {
      for (const char* line : kPreamble) store.preamble.push_back(line);
    }
    if (!change(store)) return atomic_file::Decision::kKeep;
    *replacement = Serialize(store);
    return atomic_file::Decision::kReplace;
  };
  // The folder is made on the first write, or again after someone removed
  // it; one that is not ours alone is never used.
  uint32_t r = folders::MakePrivateFolders(StoreFolder());
  if (r != kErrorSuccess) return r;
  return atomic_file::Update(file, update);
}

uint32_t ReadStore(Store* store) {
  std::string file = StoreFile();
  if (file.empty()) return kErrorPathNotFound;
  // A store folder that another user made or could write is never read:
  // its settings would choose where our log goes.
  struct stat folder {};
  if (lstat(StoreFolder().c_str(), &folder) == 0) {
    uint32_t r = folders::EnsurePrivateFolder(StoreFolder());
    if (r != kErrorSuccess) return r;
  }
  atomic_file::FileImagePtr image;
  uint32_t r = atomic_file::ReadImage(file, &image);
  if (r != kErrorSuccess) return r;
  *store = image != nullptr ? Parse(image->bytes()) : Store{};
  return kErrorSuccess;
}

Value* FindValue(Key& key, string_view name) {
  for (Item& item : key.items) {
    if (item.value && NamesEqual(item.value->name, name)) return &*item.value;
  }
  return nullptr;
}

}  // namespace

namespace {

// Opens the key at `path`; with `create`, makes its missing levels first,
// else answers kErrorFileNotFound for a key that is not there.
uint32_t OpenKey(const char* path, bool create, RegistryKey* key) {
  if (key == nullptr) return kErrorInvalidParameter;
  *key = nullptr;
  if (path == nullptr) return kErrorInvalidParameter;
  try {
    std::vector<std::string> levels = SplitPath(path, false);
    Store store;
    uint32_t r = ReadStore(&store);
    if (r != kErrorSuccess) return r;
    if (!create) {
      if (FindKey(store, levels) == nullptr) return kErrorFileNotFound;
    } else {
      bool missing = false;
      EnsureKey(store, levels, &missing);
      if (missing) {
        r = UpdateStore([&](Store& s) {
          bool added = false;
          EnsureKey(s, levels, &added);
          return added;
        });
        if (r != kErrorSuccess) return r;
      }
    }
    auto* object = new (std::nothrow) RegistryKeyObject{std::move(levels)};
    if (object == nullptr) return kErrorNotEnoughMemory;
    *key = object;
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

}  // namespace

uint32_t RegistryCreateKey(const char* path, RegistryKey* key) {
  return OpenKey(path, true, key);
}

uint32_t RegistryOpenKey(const char* path, RegistryKey* key) {
  return OpenKey(path, false, key);
}

uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type,
                            uint8_t* data, uint32_t* size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  try {
    Store store;
    uint32_t r = ReadStore(&store);
    if (r != kErrorSuccess) return r;
    Key* k = FindKey(store, key->path);
    Value* v =
        k != nullptr ? FindValue(*k, name != nullptr ? name : "") : nullptr;
    if (v == nullptr) return kErrorFileNotFound;
    if (v->data.size() > 0xFFFFFFFFu) return kErrorMoreData;
    uint32_t length = static_cast<uint32_t>(v->data.size());
    if (type != nullptr) *type = v->type;
    if (data != nullptr && length > *size) {
      *size = length;
      return kErrorMoreData;
    }
    if (data != nullptr) std::memcpy(data, v->data.data(), length);
    if (size != nullptr) *size = length;
    return kErrorSuccess;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type,
                          const uint8_t* data, uint32_t size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (data == nullptr && size > 0) return kErrorInvalidParameter;
  try {
    string_view value_name = name != nullptr ? name : "";
    string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    return UpdateStore([&](Store& store) {
      // A key removed behind our back (by hand) is made again.
      bool added = false;
      Key* k = EnsureKey(store, key->path, &added);
      if (Value* v = FindValue(*k, value_name)) {
        if (v->type == type && v->data == bytes) return added;
        v->type = type;
        v->data.assign(bytes);
      } else {
        Item item;
        item.value = Value{std::string(value_name), type, std::string(bytes)};
        k->items.push_back(std::move(item));
      }
      return true;
    });
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

void RegistryCloseKey(RegistryKey key) { delete key; }

const char* RegistryLocation() {
  // Worked out afresh at every call, so that it follows XDG_CONFIG_HOME as
  // the operations do.
  try {
    return InternedText(StoreFile());
  } catch (...) {
    return "";
  }
}

}  // namespace zaridere::platform::os
