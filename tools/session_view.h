// SPDX-License-Identifier: MIT
// The session directory as a person sees it: server files, session files,
// their sections and keys, read as text. The platform's profile services
// read keys by name and list only the keys of a section already known, so
// the files are parsed here, by the same reading rules
// (LF or CR line ends, trimmed names, ASCII case ignored, first section and
// first key win, one outer pair of quotes stripped from values).
#ifndef ZARIDERE_TOOLS_SESSION_VIEW_H_
#define ZARIDERE_TOOLS_SESSION_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zaridere::tool {

struct ProfileEntry {
  std::string key;
  std::string value;
};

struct ProfileSection {
  std::string name;
  std::vector<ProfileEntry> entries;  // in file order, first of a name only

  const ProfileEntry* Find(const std::string& key) const;
};

struct Profile {
  std::vector<ProfileSection> sections;  // first of a name only

  const ProfileSection* Find(const std::string& name) const;
};

Profile ParseProfile(const std::string& text);

// Undoes the %xx mapping of host, service and item names.
std::string Unescape(const std::string& mapped);
// The name as stored, with its unescaped form beside it when they differ.
std::string ShownName(const std::string& mapped);

// One item of a session: its key, its stored text and what that text holds.
struct ItemView {
  std::string key;
  size_t stored = 0;         // characters of stored text
  bool decoded = false;      // decodes and unpacks
  int32_t decoded_size = 0;  // the item's length, when decoded
  std::string bytes;         // what a get delivers, when decoded
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// One service's section of a session file.
struct SectionView {
  std::string name;
  std::string linkcount;  // as written; "" when missing
  bool has_linkcount = false;
  std::vector<ItemView> items;
  std::vector<std::string> problems;
};

// A service key of a server file and the session it names.
struct ServiceView {
  std::string service;       // the key as written
  std::string id;            // the value as written
  std::string session_file;  // file name in the directory; "" for id 0
  bool file_exists = false;
  bool has_section = false;
  SectionView section;
  std::vector<std::string> problems;
};

struct HostView {
  std::string file_name;  // "<host>.svr"
  std::string host;       // the mapped name, file name less ".svr"
  bool has_server_section = false;
  std::vector<ServiceView> services;
  std::vector<std::string> problems;
};

struct OrphanView {
  std::string file_name;
  std::vector<SectionView> sections;
};

struct DirectoryView {
  std::string directory;
  bool readable = false;
  std::vector<HostView> hosts;
  std::vector<OrphanView> orphans;
  std::vector<std::string> others;  // entries that are neither kind
  std::vector<std::string> problems;
};

// The session directory the library uses.
std::string SessionDirectory();

// The file name of the host's server file ("<mapped host>.svr").
std::string ServerFileName(const std::string& host);

// Reads one host's server file and the session files it names.
HostView ViewHost(const std::string& directory, const std::string& file_name);

// Reads the whole directory; with only_host set, just that server file and
// no orphan search.
DirectoryView ViewDirectory(const std::string& directory,
                            const std::string& only_host_file = "");

// Problems found anywhere in the view.
int CountProblems(const HostView& host);
int CountProblems(const DirectoryView& view);

// The text without the bytes of `blanks` at either end.
std::string Trimmed(const std::string& text, const char* blanks);

// The directory path joined with a file name.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace zaridere::tool

#endif  // ZARIDERE_TOOLS_SESSION_VIEW_H_
