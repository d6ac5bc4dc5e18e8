// SPDX-License-Identifier: MIT
#include "tools/session_view.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "common/ascii.h"
#include "common/platform.h"
#include "common/profile_number.h"
#include "common/sm_string.h"
#include "store/names.h"
#include "store/session_data.h"
#include "tools/os.h"

namespace zaridere::tool {

namespace {

// Reads a session directory as plain text files and builds a tree of views from it, collecting
// what is wrong instead of stopping at the first fault. ViewDirectory sorts the file names by
// suffix, ViewHost follows the entries of a server file to their session files, and ViewSection
// and ViewItem check the keys and decode the stored items. ParseProfile supplies the sections for
// all of them. Files that no viewed server entry names become orphans, and CountProblems adds up
// the findings of the finished tree.
constexpr char kServerSuffix[] = ".svr";
constexpr char kSessionSuffix[] = ".svc";
constexpr char kLengthSuffix[] = "_length";

// The blanks the profile reader trims from names and values.
std::string Trim(const std::string& s) { return Trimmed(s, " \t\v\f"); }

// Compares case exactly and also accepts a string that is nothing but the suffix, so callers that
// need a stem check the length themselves.
bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Removes one pair only: "'a'" in double quotes becomes 'a' with its single quotes kept. A lone
// quote character is too short to be a pair and stays.
std::string StripQuotes(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
      v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// A plain decimal number that fits 32 bits, as the library writes them.
bool ParseDecimal(const std::string& text, long long* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i++] == '-';
  }
  // At most ten digits get through, so the sum below stays under 10^10 and cannot overflow a long
  // long. Leading zeros count as digits.
  if (i == text.size() || text.size() - i > 10) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  v = negative ? -v : v;
  // Ten digits can still pass the 32-bit limits: 2147483647 is accepted, 2147483648 is not. *value
  // is written only on success, which ViewItem relies on.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = v;
  return true;
}

// What a get delivers from a stored text: its bytes, or false when it
// delivers nothing (a text that does not decode or unpack); `why` says
// which step failed.
bool Deliver(const std::string& text, std::string* bytes, int32_t* length,
             std::string* why) {
  DataBuffer decoded{};
  if (DecodeBase64Text(text.c_str(), &decoded) != 0) {
    *why = "the stored text is not base64";
    return false;
  }
  DataBuffer unpacked{};
  const bool ok = UnpackPayload(&decoded, &unpacked) == 0;
  if (!ok) {
    *why = "the decoded bytes are not a packed container";
  } else {
    *length = unpacked.length;
    bytes->clear();
    if (unpacked.length > 0) {
      bytes->assign(reinterpret_cast<const char*>(unpacked.bytes),
                    static_cast<size_t>(unpacked.length));
    }
  }
  platform::Free(unpacked.bytes);
  platform::Free(decoded.bytes);
  return ok;
}

ItemView ViewItem(const ProfileSection& section, const ProfileEntry& entry) {
  ItemView item;
  item.key = entry.key;
  const std::string& text = entry.value;
  item.stored = text.size();
  const ProfileEntry* length = section.Find(entry.key + kLengthSuffix);
  if (length == nullptr) {
    item.problems.push_back("no length key: a get finds nothing");
    return item;
  }
  // The length as a get reads it: the profile services' number, so "0x10"
  // is 16 and "16 chars" is 16 too; a get delivers nothing for one that is
  // not above 0, and cuts a longer text to it.
  const int32_t recorded =
      static_cast<int32_t>(ParseProfileNumber(length->value));
  if (recorded <= 0) {
    item.problems.push_back("length key holds \"" + length->value +
                            "\": a get finds nothing");
    return item;
  }
  long long plain = 0;
  const bool matches = ParseDecimal(length->value, &plain) &&
                       plain == static_cast<long long>(text.size());
  const std::string mismatch = "length key holds \"" + length->value +
                               "\", the text has " +
                               std::to_string(text.size()) + " characters";
  const bool cut = static_cast<size_t>(recorded) < text.size();
  const std::string used =
      cut ? text.substr(0, static_cast<size_t>(recorded)) : text;
  if (used.empty()) {
    item.problems.push_back("the stored text is empty");
    return item;
  }
  std::string why;
  const bool delivered = Deliver(used, &item.bytes, &item.decoded_size, &why);
  // What the text holds read whole, where the length cuts it: when that is
  // an item, the length is what spoils it.
  std::string whole_bytes;
  int32_t whole_length = 0;
  std::string ignored;
  const bool whole =
      cut && Deliver(text, &whole_bytes, &whole_length, &ignored);
  if (!delivered) {
    item.problems.push_back(
        whole ? mismatch + ": a get cuts the text there and finds no item"
              : why);
    return item;
  }
  item.decoded = true;
  if (whole &&
      (whole_length != item.decoded_size || whole_bytes != item.bytes)) {
    item.problems.push_back(mismatch +
                            ": a get cuts the text there and delivers other "
                            "bytes than the whole text holds");
  } else if (!matches) {
    item.notes.push_back(mismatch + "; a get still delivers the item");
  }
  if (item.decoded_size == 0) {
    item.notes.push_back("empty item: a get answers SM_NO_DATA");
  }
  return item;
}

// The order of the tests matters: the link count key and the length keys are taken out first, so
// only what remains is viewed as an item. Entries with an empty key or one that starts with a
// semicolon are passed over.
SectionView ViewSection(const ProfileSection& section) {
  SectionView view;
  view.name = section.name;
  for (const ProfileEntry& e : section.entries) {
    if (EqualsIgnoringAsciiCase(e.key, kLinkCountKey)) {
      view.has_linkcount = true;
      view.linkcount = e.value;
      long long n = 0;
      if (!ParseDecimal(e.value, &n)) {
        view.problems.push_back("linkcount \"" + e.value +
                                "\" is not a number");
      } else if (n < 0) {
        view.problems.push_back("linkcount is negative");
      }
    } else if (EndsWith(e.key, kLengthSuffix)) {
      // Drops the seven characters of the suffix, so "a_length" looks for "a". Whether the length
      // is right is checked by ViewItem, from the item's side.
      std::string item =
          e.key.substr(0, e.key.size() - (sizeof kLengthSuffix - 1));
      if (section.Find(item) == nullptr) {
        view.problems.push_back("length key " + e.key + " without its item");
      }
    } else if (!e.key.empty() && e.key[0] != ';') {
      view.items.push_back(ViewItem(section, e));
    }
  }
  if (!view.has_linkcount) view.problems.push_back("no linkcount");
  return view;
}

// Holds the host's file lock while its files are read, where profile
// writes rewrite files in place (Windows); elsewhere it does nothing. A
// shortened stem cannot be turned back into its host, so such a host's
// files are read without the lock.
std::unique_ptr<HostFilesGuard> GuardHostFiles(const std::string& stem) {
  std::string host = Unescape(stem);
  SmString mapped = ServerFileStem(host.c_str());
  // Mapping the host forward again must give the same stem. Otherwise the name found is not the
  // real host, and its lock would be the wrong one.
  if (mapped.IsEmpty() || stem != mapped.Text()) return nullptr;
  return std::make_unique<HostFilesGuard>(SmString(host.c_str()), false);
}

}  // namespace

// Returns the first match, or null. The pointer leads into the entries vector, so it must not be
// kept while entries are being added.
const ProfileEntry* ProfileSection::Find(const std::string& key) const {
  for (const ProfileEntry& e : entries) {
    if (EqualsIgnoringAsciiCase(e.key, key)) return &e;
  }
  return nullptr;
}

const ProfileSection* Profile::Find(const std::string& name) const {
  for (const ProfileSection& s : sections) {
    if (EqualsIgnoringAsciiCase(s.name, name)) return &s;
  }
  return nullptr;
}

// Reads the text in one pass, line by line. Comment lines get no special treatment: "; a=1"
// becomes an entry with the key "; a", and ViewSection ignores it later.
Profile ParseProfile(const std::string& text) {
  Profile profile;
  // Lines before the first header belong to the section "". A repeated
  // section is skipped whole: the first one wins.
  size_t current = 0;
  bool open = false;
  bool skipping = false;
  auto open_section = [&](const std::string& name) {
    open = true;
    skipping = profile.Find(name) != nullptr;
    if (!skipping) {
      profile.sections.push_back(ProfileSection{name, {}});
      // Kept as an index because a later push_back may move the sections in memory.
      current = profile.sections.size() - 1;
    }
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    // Steps over one line end byte. For CR LF the line feed then yields an empty line, which is
    // skipped. On the last line pos becomes text.size() + 1, which ends the loop.
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[' && line.rfind(']') != std::string::npos) {
      // The last bracket closes the name, so "[a]b]" opens "a]b", and text after that bracket is
      // ignored.
      open_section(Trim(line.substr(1, line.rfind(']') - 1)));
      continue;
    }
    // Creates the unnamed section only when a line other than a header comes first.
    if (!open) open_section("");
    if (skipping) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    ProfileSection& section = profile.sections[current];
    // A repeated key is dropped here, so the first one keeps its value and Find has a single
    // candidate.
    if (section.Find(key) != nullptr) continue;
    section.entries.push_back(
        ProfileEntry{key, StripQuotes(Trim(line.substr(eq + 1)))});
  }
  return profile;
}

// Needs two hex digits after the percent sign: "%41b" becomes "Ab", while "%4" and "%zz" are
// copied as they are.
std::string Unescape(const std::string& mapped) {
  std::string out;
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == '%' && i + 2 < mapped.size() &&
        HexDigitValue(mapped[i + 1]) >= 0 &&
        HexDigitValue(mapped[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(mapped[i + 1]) * 16 +
                                      HexDigitValue(mapped[i + 2])));
      i += 2;
    } else {
      out.push_back(mapped[i]);
    }
  }
  return out;
}

// Control bytes of the unescaped form are written as \x and two hex digits, so a decoded line feed
// cannot split the output line. For example, "a%41" gives a%41 ("aA").
std::string ShownName(const std::string& mapped) {
  std::string plain = Unescape(mapped);
  if (plain == mapped) return mapped;
  std::string printable;
  for (char c : plain) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      printable += "\\x";
      printable += kHexDigits[u >> 4];
      printable += kHexDigits[u & 15];
    } else {
      printable += c;
    }
  }
  return mapped + " (\"" + printable + "\")";
}

std::string SessionDirectory() {
  // The library's own choice of folder, asked without making it or telling
  // anyone: inspecting must never show a message or write a report.
  SmString path = SessionDirectoryPath();
  return path.IsEmpty() ? "" : path.Text();
}

// An empty host means localhost, and the name is lowered before it is mapped, so that spellings
// differing only in case lead to the same file.
std::string ServerFileName(const std::string& host) {
  SmString lowered(host.empty() ? "localhost" : host.c_str());
  lowered.ToLower();
  SmString stem = ServerFileStem(lowered.Text());
  return std::string(stem.IsEmpty() ? "" : stem.Text()) + kServerSuffix;
}

// For "  a b " with blanks at 0, 1 and 5, first is 2 and the last kept byte is 4, giving a length
// of 3. A text of blanks only returns early, before the subtraction could use npos.
std::string Trimmed(const std::string& text, const char* blanks) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory + platform::PathSeparator() + name;
}

// The file name must end in ".svr", because the host is cut off by length alone: "db.svr" gives
// "db". Early returns still deliver the view with the reason in its problems.
HostView ViewHost(const std::string& directory, const std::string& file_name) {
  HostView view;
  view.file_name = file_name;
  view.host =
      file_name.substr(0, file_name.size() - (sizeof kServerSuffix - 1));
  // Taken before the first read and held until the function returns, so the server file and the
  // session files it names are read under the same lock.
  std::unique_ptr<HostFilesGuard> guard = GuardHostFiles(view.host);
  std::string text;
  if (!ReadWholeFile(JoinPath(directory, file_name), &text)) {
    view.problems.push_back("the server file cannot be read");
    return view;
  }
  Profile server = ParseProfile(text);
  const ProfileSection* info = server.Find(kServerSection);
  view.has_server_section = info != nullptr;
  if (info == nullptr) {
    view.problems.push_back(std::string("no [") + kServerSection + "] section");
    return view;
  }
  for (const ProfileEntry& e : info->entries) {
    ServiceView service;
    service.service = e.key;
    service.id = e.value;
    long long id = 0;
    if (!ParseDecimal(e.value, &id)) {
      service.problems.push_back("session id \"" + e.value +
                                 "\" is not a number");
    } else if (id != 0) {
      // The name is built from the parsed number, so an id written as "007" leads to "7.svc". An
      // id of 0 names no file and is not a problem.
      service.session_file = std::to_string(id) + kSessionSuffix;
      std::string session_text;
      service.file_exists = ReadWholeFile(
          JoinPath(directory, service.session_file), &session_text);
      if (!service.file_exists) {
        service.problems.push_back("the session file " + service.session_file +
                                   " is missing");
      } else {
        Profile session = ParseProfile(session_text);
        // One session file can hold sections of several services, so the service key picks the one
        // that belongs to this entry.
        const ProfileSection* section = session.Find(e.key);
        service.has_section = section != nullptr;
        if (section == nullptr) {
          service.problems.push_back("the session file has no [" + e.key +
                                     "] section");
        } else {
          service.section = ViewSection(*section);
        }
      }
    }
    view.services.push_back(std::move(service));
  }
  return view;
}

// An unreadable or empty directory path gives a view with readable false and one problem. The
// orphan search needs the complete set of hosts, so it runs only when no single host was asked
// for.
DirectoryView ViewDirectory(const std::string& directory,
                            const std::string& only_host_file) {
  DirectoryView view;
  view.directory = directory;
  std::vector<std::string> names;
  view.readable = !directory.empty() && ListDirectory(directory, &names);
  if (!view.readable) {
    view.problems.push_back("the session directory cannot be read");
    return view;
  }
  if (!only_host_file.empty()) {
    bool present = false;
    // The name must match exactly. A host without a server file gives an empty host list and no
    // problem.
    for (const auto& n : names) present = present || n == only_host_file;
    if (present) view.hosts.push_back(ViewHost(directory, only_host_file));
    return view;
  }
  std::vector<std::string> session_files;
  for (const std::string& name : names) {
    // The library's own files: the profile layer's writer lock and the
    // temporary files of rewrites (one may be left by a writer that was
    // killed), the holders' record and each host's session index.
    if (name == ".zaridere.lock" || name == kHoldersLockFile ||
        EndsWith(name, ".zrtmp") ||
        (EndsWith(name, ".svi") && name.size() > 4)) {
      continue;
    }
    // The length test sends a file called just ".svr" to the others, since it would have no host
    // name.
    if (EndsWith(name, kServerSuffix) && name.size() > 4) {
      view.hosts.push_back(ViewHost(directory, name));
    } else if (EndsWith(name, kSessionSuffix) && name.size() > 4) {
      session_files.push_back(name);
    } else {
      view.others.push_back(name);
    }
  }
  // Counts how many server entries name each session file. Two entries with id 7 give "7.svc" a
  // count of 2, which is reported. A file without a count is an orphan, so this must follow the
  // reading of all hosts.
  std::map<std::string, int> references;
  for (const HostView& host : view.hosts) {
    for (const ServiceView& s : host.services) {
      if (!s.session_file.empty()) ++references[s.session_file];
    }
  }
  for (const auto& [file, count] : references) {
    if (count > 1) {
      view.problems.push_back(file + " is named by " + std::to_string(count) +
                              " server entries");
    }
  }
  for (const std::string& file : session_files) {
    if (references.count(file) != 0) continue;
    OrphanView orphan;
    orphan.file_name = file;
    std::string text;
    // An orphan that cannot be read is still listed, just without sections.
    if (ReadWholeFile(JoinPath(directory, file), &text)) {
      for (const ProfileSection& s : ParseProfile(text).sections) {
        orphan.sections.push_back(ViewSection(s));
      }
    }
    view.orphans.push_back(std::move(orphan));
  }
  return view;
}

namespace {

int CountSection(const SectionView& s) {
  int n = static_cast<int>(s.problems.size());
  for (const ItemView& item : s.items)
    n += static_cast<int>(item.problems.size());
  return n;
}

}  // namespace

int CountProblems(const HostView& host) {
  int n = static_cast<int>(host.problems.size());
  for (const ServiceView& s : host.services) {
    // A service whose section was not found holds an empty SectionView, which adds nothing here.
    n += static_cast<int>(s.problems.size()) + CountSection(s.section);
  }
  return n;
}

// Example: a directory whose only fault is an orphan with one section that lacks a link count
// gives 1 for the orphan and 1 for the section, so 2.
int CountProblems(const DirectoryView& view) {
  int n = static_cast<int>(view.problems.size());
  for (const HostView& h : view.hosts) n += CountProblems(h);
  for (const OrphanView& o : view.orphans) {
    ++n;  // being an orphan is a problem in itself
    for (const SectionView& s : o.sections) n += CountSection(s);
  }
  return n;
}

}  // namespace zaridere::tool
