// SPDX-License-Identifier: MIT
// The profile file service: INI-style files read and written the way the
// Windows profile services do it (src/profile/ has the rules), made atomic
// and lost-update-free through atomic_file.
//
// A read works on the snapshot of the file and the index derived from it,
// which the cache keeps with the bytes; a read of an unchanged file costs one
// stat() and a lookup, or once the version has been read a few times, one
// read() of the watch queue that stands in for the stat (file_watch.h). A write
// splices its lines into the snapshot's text and carries the index over to the
// new version, which the cache then holds.
//
// Refused writes. A write that would not read back as itself because it
// breaks the line structure fails and changes nothing: CR or LF in the
// section, key or value; ']' in the section (the Windows services accept it
// and the last ']' rule reads it back, but a name that needs that rule is
// one editing slip from another section); '=' in the key; a key that starts
// with '[' (it would become a header) or ';' (a comment line).
//
// Damaged files. A file over the bound of its kind (LargestFile), or a
// large one with holes, reads as unreadable (every key missing) and is
// never written; a FIFO, socket or device at the name is refused at once.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure_note.h"
#include "common/name_list.h"
#include "common/platform.h"
#include "common/process_state.h"
#include "common/profile_number.h"
#include "platform/posix/atomic_file.h"
#include "platform/posix/error.h"
#include "platform/posix/file_watch.h"
#include "platform/posix/fork_registry.h"
#include "profile/edit.h"
#include "profile/encoding.h"
#include "profile/index.h"
#include "profile/limits.h"
#include "profile/lines.h"

namespace zaridere::platform::os {

namespace {

using profile::Encoding;
using profile::Index;
using profile::StripQuotes;
using profile::Trim;
using profile::TrimLeading;
using std::string_view;

// The bounds of the files' kinds are atomic_file's own for all but
// session files.
static_assert(profile::kLargestFile == atomic_file::kLargestFile);

size_t LargestFile(const char* file) { return profile::LargestFile(file); }

// What the profile layer derives from a version of a file, once.
struct ProfileView {
  Encoding encoding = Encoding::kAnsi;
  std::string decoded;  // the text of a file with a byte-order mark
  Index index;

  string_view Text(string_view bytes) const {
    return encoding == Encoding::kAnsi ? bytes : string_view(decoded);
  }
  size_t footprint() const {
    return sizeof(*this) + decoded.capacity() + index.footprint();
  }
};

const ProfileView& ViewOf(const atomic_file::FileImage& image) {
  const void* view =
      image.Derived([](const atomic_file::FileImage& img, size_t* size) {
        auto v = std::make_shared<ProfileView>();
        v->encoding = profile::DetectEncoding(img.bytes());
        if (v->encoding != Encoding::kAnsi) {
          v->decoded = profile::Decode(img.bytes(), v->encoding);
        }
        v->index = Index(v->Text(img.bytes()));
        *size = v->footprint();
        return std::shared_ptr<const void>(std::move(v));
      });
  return *static_cast<const ProfileView*>(view);
}

// The view of a missing file.
struct EmptyProfileView {
  EmptyProfileView() { view.index = Index(string_view()); }
  ProfileView view;
};
ProcessState<EmptyProfileView> g_empty_view;

const ProfileView& EmptyView() { return g_empty_view.Get().view; }

// What a read works on: the file's snapshot, or none when it is missing or
// unreadable (a read then answers the default, like for a missing file).
// *failure, when asked, tells the two apart: the code of the failed read,
// or kErrorSuccess.
atomic_file::FileImagePtr Snapshot(const char* file,
                                   uint32_t* failure = nullptr) {
  atomic_file::FileImagePtr image;
  uint32_t r = kErrorSuccess;
  if (file != nullptr) {
    r = atomic_file::ReadImage(file, &image, LargestFile(file));
    if (r != kErrorSuccess) image = nullptr;
  }
  if (failure != nullptr) *failure = r;
  return image;
}

// Finds keys of one snapshot. A version read for the first time is
// scanned once for the keys asked; from its second read on (or when a writer
// carried its index over) lookups go through the index.
class Reader {
 public:
  // Whether a read of `image` goes through its index; counts the read.
  static bool Indexes(const atomic_file::FileImagePtr& image) {
    return image == nullptr || image->HasDerived() ||
           profile::DetectEncoding(image->bytes()) != Encoding::kAnsi ||
           image->CountRead() > 0;
  }

  Reader(const atomic_file::FileImagePtr& image, const char* section)
      : Reader(image, section, Indexes(image)) {}
  // `index` as Indexes answered, for a call that reads several sections of
  // one version as one read.
  Reader(const atomic_file::FileImagePtr& image, const char* section,
         bool index)
      : image_(image), section_name_(Trim(section)) {
    if (index) {
      view_ = image != nullptr ? &ViewOf(*image) : &EmptyView();
      text_ = view_->Text(image != nullptr ? image->bytes() : string_view());
      if (Encoded()) {
        converted_section_ = profile::AnsiToText(section_name_);
        section_name_ = converted_section_;
      }
      section_ = view_->index.FindSection(text_, section_name_);
    } else {
      text_ = image->bytes();
    }
  }

  // Looks up keys[i] into found[i] (the value as stored, before quotes are
  // removed and in 8-bit text); null keys are not looked up.
  void Find(const char* const* keys, size_t count, profile::Found* found) {
    // The few keys of an ordinary read need no allocation.
    string_view few[4];
    std::vector<string_view> many;
    string_view* names = few;
    if (count > std::size(few)) {
      many.resize(count);
      names = many.data();
    }
    for (size_t i = 0; i < count; ++i) {
      names[i] = keys[i] != nullptr ? Trim(keys[i]) : string_view();
    }
    if (view_ == nullptr) {
      profile::Scan(text_, section_name_, names, count, found);
      for (size_t i = 0; i < count; ++i) {
        if (keys[i] == nullptr) found[i] = profile::Found{false, {}, false};
      }
      return;
    }
    if (Encoded()) holders_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      found[i] = profile::Found{false, {}, false};
      if (keys[i] == nullptr || section_ == nullptr) continue;
      string_view name = names[i];
      std::string converted;
      if (Encoded()) {
        converted = profile::AnsiToText(name);
        name = converted;
      }
      std::optional<Index::Key> k = view_->index.FindKey(text_, section_, name);
      if (!k || !k->has_value) continue;
      string_view v = text_.substr(k->value_off, k->value_len);
      if (Encoded()) {
        holders_[i] = profile::TextToAnsi(v);
        v = holders_[i];
      }
      found[i].found = true;
      found[i].value = v;
    }
  }

 private:
  bool Encoded() const {
    return view_ != nullptr && view_->encoding != Encoding::kAnsi;
  }

  atomic_file::FileImagePtr image_;
  const ProfileView* view_ = nullptr;  // null: scan the bytes
  string_view text_;
  string_view section_name_;
  std::string converted_section_;
  const Index::Section* section_ = nullptr;
  std::vector<std::string> holders_;  // converted values
};

uint32_t CopyOut(string_view text, char* buf, uint32_t size) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n > 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

string_view DefaultText(const char* def) {
  if (def == nullptr) return {};
  return StripQuotes(profile::TrimTrailing(def));
}

// ---------------------------------------------------------------------------
// Writing.

bool AcceptableSection(string_view section) {
  return !profile::BreaksLines(section) &&
         section.find(']') == string_view::npos;
}

bool AcceptableKey(string_view key) {
  string_view k = TrimLeading(key);
  return !profile::BreaksLines(k) && k.find('=') == string_view::npos &&
         (k.empty() || (k[0] != '[' && k[0] != ';'));
}

bool Acceptable(const char* section, const char* key, const char* value) {
  return section != nullptr && AcceptableSection(section) &&
         (key == nullptr || AcceptableKey(key)) &&
         (value == nullptr || !profile::BreaksLines(value));
}

// Whether every expectation holds in the version `current`.
bool Holds(const atomic_file::FileImagePtr& current,
           const ProfileExpectation* expected, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ProfileExpectation& e = expected[i];
    if (e.section == nullptr || e.key == nullptr) {
      if (e.value != nullptr) return false;
      continue;
    }
    // The value found may live in the reader (a converted text), so it is
    // compared while the reader is there.
    Reader reader(current, e.section);
    profile::Found found{false, {}, false};
    reader.Find(&e.key, 1, &found);
    if (!found.found) {
      if (e.value != nullptr) return false;
    } else if (e.value == nullptr || StripQuotes(found.value) != e.value) {
      return false;
    }
  }
  return true;
}

// Notes why a write of `file` failed with the error the update answered.
void NoteWriteFailure(const char* file, uint32_t error) {
  if (error == kWaitTimeout) {
    NoteErrno(file, ETIMEDOUT, "another writer held the file's lock for 5 s");
  } else if (error == kErrorPathNotFound) {
    NoteErrno(file, ENOENT, "its folder does not exist");
  } else {
    NoteError(file, error);
  }
}

// Writes the entries; with `expected` set, only into an existing file in
// which they hold (*changed tells when they did not).
bool WriteEntries(const char* section, const ProfileEntry* entries,
                  size_t count, const char* file,
                  const ProfileExpectation* expected = nullptr,
                  size_t expected_count = 0, bool* changed = nullptr) {
  constexpr char kRefused[] =
      "refused: a name or value that would break the file's lines";
  if (file == nullptr || section == nullptr ||
      (entries == nullptr && count > 0) ||
      (expected == nullptr && expected_count > 0)) {
    NoteErrno(file, EINVAL, kRefused);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!Acceptable(section, entries[i].key, entries[i].value)) {
      NoteErrno(file, EINVAL, kRefused);
      return false;
    }
  }
  auto update = [&](const atomic_file::FileImagePtr& current,
                    std::shared_ptr<atomic_file::FileImage>* replacement) {
    if (changed != nullptr &&
        (current == nullptr || !Holds(current, expected, expected_count))) {
      *changed = true;
      return atomic_file::Decision::kKeep;
    }
    // A version this process has seen before is edited through its index,
    // which the write carries over to the next version. One seen for the
    // first time (another process wrote it) gets an index of only the names
    // this write needs, in the one pass its form check takes anyway.
    std::unique_ptr<ProfileView> partial;
    if (current != nullptr && !current->HasDerived() &&
        current->CountRead() == 0 &&
        profile::DetectEncoding(current->bytes()) == Encoding::kAnsi) {
      std::vector<string_view> names(count);
      for (size_t i = 0; i < count; ++i) {
        names[i] = entries[i].key != nullptr ? Trim(entries[i].key) : "";
      }
      partial = std::make_unique<ProfileView>();
      partial->index = Index(current->bytes(),
                             Index::Wanted{Trim(section), names.data(), count});
    }
    const ProfileView& view = partial != nullptr   ? *partial
                              : current != nullptr ? ViewOf(*current)
                                                   : EmptyView();
    string_view text =
        view.Text(current != nullptr ? current->bytes() : string_view());
    std::vector<profile::Edit> edits(count);
    // A file with a byte-order mark is edited in its own text: the names and
    // values are converted first.
    std::vector<std::string> converted;
    std::string converted_section;
    string_view section_name = section;
    bool encoded = view.encoding != Encoding::kAnsi;
    if (encoded) {
      converted_section = profile::AnsiToText(section);
      section_name = converted_section;
      converted.reserve(2 * count);
    }
    for (size_t i = 0; i < count; ++i) {
      edits[i] = {entries[i].key, entries[i].value};
      if (!encoded) continue;
      for (const char** text_of : {&edits[i].key, &edits[i].value}) {
        if (*text_of == nullptr) continue;
        converted.push_back(profile::AnsiToText(*text_of));
        *text_of = converted.back().c_str();
      }
    }
    profile::Edited out;
    if (!profile::Apply(text, view.index, section_name, edits.data(), count,
                        &out)) {
      return atomic_file::Decision::kKeep;
    }
    if (encoded) {
      *replacement = std::make_shared<atomic_file::FileImage>(profile::Encode(
          string_view(out.bytes.get(), out.size), view.encoding));
      return atomic_file::Decision::kReplace;
    }
    auto image = std::make_shared<atomic_file::FileImage>(std::move(out.bytes),
                                                          out.size);
    image->CountRead();  // this process knows it: its next use indexes it
    if (out.index != nullptr) {
      // The index carried over saves the next reader a pass over the file.
      auto next = std::make_shared<ProfileView>();
      next->index = std::move(*out.index);
      size_t size = next->footprint();
      image->Preset(std::move(next), size);
    }
    *replacement = std::move(image);
    return atomic_file::Decision::kReplace;
  };
  const uint32_t r = atomic_file::UpdateImage(file, update, LargestFile(file));
  if (r != kErrorSuccess) NoteWriteFailure(file, r);
  return r == kErrorSuccess;
}

}  // namespace

uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file) {
  if (section == nullptr || key == nullptr) return static_cast<uint32_t>(def);
  // The Windows services parse at most 29 characters of the value.
  char buf[30];
  uint32_t n = GetProfileString(section, key, "", buf, sizeof buf, file);
  if (n == 0) return static_cast<uint32_t>(def);
  return ParseProfileNumber(string_view(buf, n));
}

uint32_t GetProfileString(const char* section, const char* key, const char* def,
                          char* buf, uint32_t size, const char* file) {
  if (size == 0 || buf == nullptr) return 0;
  try {
    if (section != nullptr && key != nullptr) {
      atomic_file::FileImagePtr image = Snapshot(file);
      Reader reader(image, section);
      profile::Found found;
      reader.Find(&key, 1, &found);
      if (found.found) {
        return CopyOut(StripQuotes(found.value), buf, size);
      }
    }
    return CopyOut(DefaultText(def), buf, size);
  } catch (...) {
    buf[0] = '\0';
    return 0;
  }
}

char* GetProfileKeys(const char* section, const char* file) {
  if (section == nullptr) return nullptr;
  try {
    std::string list;
    atomic_file::FileImagePtr image = Snapshot(file);
    if (image != nullptr) {
      const ProfileView& view = ViewOf(*image);
      const bool encoded = view.encoding != Encoding::kAnsi;
      std::string name(Trim(section));
      if (encoded) name = profile::AnsiToText(name);
      std::vector<string_view> names;
      profile::KeysOf(view.Text(image->bytes()), name, &names);
      for (string_view n : names) {
        AppendName(&list, encoded ? profile::TextToAnsi(n) : std::string(n));
      }
    }
    return AllocNameList(list);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The values a read hands out: each a new Alloc'd copy, quotes stripped.
class Values {
 public:
  Values(char** values, uint32_t* lengths, size_t count)
      : values_(values), lengths_(lengths), count_(count) {
    for (size_t i = 0; i < count_; ++i) Set(i, nullptr, 0);
  }
  // Copies found[i]'s value when it has one; false when memory ran out,
  // and then every value is released.
  bool Take(size_t i, const profile::Found& found) {
    if (!found.found) return true;
    string_view v = StripQuotes(found.value);
    char* copy = static_cast<char*>(Alloc(v.size() + 1));
    if (copy == nullptr) {
      Clear();
      return false;
    }
    std::memcpy(copy, v.data(), v.size());
    Set(i, copy, static_cast<uint32_t>(v.size()));
    return true;
  }
  void Clear() {
    for (size_t i = 0; i < count_; ++i) {
      Free(values_[i]);
      Set(i, nullptr, 0);
    }
  }

 private:
  void Set(size_t i, char* value, uint32_t length) {
    values_[i] = value;
    if (lengths_ != nullptr) lengths_[i] = length;
  }
  char** values_;
  uint32_t* lengths_;
  size_t count_;
};

}  // namespace

bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file) {
  Values out(values, lengths, count);
  if (count == 0 || section == nullptr || keys == nullptr) return true;
  try {
    // A file that is there but cannot be read (no memory or no descriptor
    // left, say) is a failure, not a missing file: its callers must not
    // take its keys for gone.
    uint32_t unreadable = kErrorSuccess;
    atomic_file::FileImagePtr image = Snapshot(file, &unreadable);
    if (unreadable != kErrorSuccess) {
      NoteError(file, unreadable);
      return false;
    }
    if (image == nullptr) return true;
    Reader reader(image, section);
    std::vector<profile::Found> found(count);
    reader.Find(keys, count, found.data());
    for (size_t i = 0; i < count; ++i) {
      if (!out.Take(i, found[i])) return false;
    }
    return true;
  } catch (...) {
    failure::NoteSystem(file, ENOMEM);
    out.Clear();
    return false;
  }
}

bool GetProfileValues(const ProfileKey* keys, size_t count, char** values,
                      uint32_t* lengths, const char* file, uint32_t* error) {
  Values out(values, lengths, count);
  if (count == 0 || keys == nullptr) return true;
  uint32_t failed = kErrorNotEnoughMemory;
  try {
    // A file that is there but cannot be read (no descriptor left, say) is
    // not a missing one: its callers must not take its keys for gone.
    uint32_t unreadable = kErrorSuccess;
    atomic_file::FileImagePtr image = Snapshot(file, &unreadable);
    if (unreadable != kErrorSuccess) {
      NoteError(file, unreadable);
      if (error != nullptr) *error = unreadable;
      return false;
    }
    if (image == nullptr) return true;
    // One call is one read of the version: a version read for the first
    // time is scanned for the keys asked, not indexed whole at the second
    // key.
    const bool index = Reader::Indexes(image);
    for (size_t i = 0; i < count; ++i) {
      if (keys[i].section == nullptr || keys[i].key == nullptr) continue;
      Reader reader(image, keys[i].section, index);
      profile::Found found;
      reader.Find(&keys[i].key, 1, &found);
      if (!out.Take(i, found)) {
        if (error != nullptr) *error = failed;
        return false;
      }
    }
    return true;
  } catch (...) {
    failure::NoteSystem(file, ENOMEM);
    out.Clear();
    if (error != nullptr) *error = failed;
    return false;
  }
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
  ProfileEntry entry{key, value};
  try {
    return WriteEntries(section, &entry, 1, file);
  } catch (...) {
    failure::NoteSystem(file, ENOMEM);
    return false;
  }
}

bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file) {
  try {
    return WriteEntries(section, entries, count, file);
  } catch (...) {
    failure::NoteSystem(file, ENOMEM);
    return false;
  }
}

ConditionalWrite WriteProfileStringsIf(const ProfileExpectation* expected,
                                       size_t expected_count,
                                       const char* section,
                                       const ProfileEntry* entries,
                                       size_t count, const char* file) {
  bool changed = false;
  try {
    if (!WriteEntries(section, entries, count, file, expected, expected_count,
                      &changed)) {
      // A folder that is gone holds no file either.
      return file != nullptr && !PathExists(file) ? ConditionalWrite::kChanged
                                                  : ConditionalWrite::kFailed;
    }
  } catch (...) {
    failure::NoteSystem(file, ENOMEM);
    return ConditionalWrite::kFailed;
  }
  return changed ? ConditionalWrite::kChanged : ConditionalWrite::kWritten;
}

bool ProfileRewritesInPlace() { return false; }

void BeginFilesView() { file_watch::BeginView(); }
void EndFilesView() { file_watch::EndView(); }

}  // namespace zaridere::platform::os

namespace zaridere::platform::profile_files {

void ReleaseForUnload() { os::g_empty_view.Free(); }

}  // namespace zaridere::platform::profile_files
