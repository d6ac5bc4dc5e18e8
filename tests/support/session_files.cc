// SPDX-License-Identifier: MIT
#include "support/session_files.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/ascii.h"
#include "support/child.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace zaridere::test {

namespace {
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  // With only blanks there is no first character, and an npos start would make substr throw.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}
}  // namespace

Ini ParseIni(const std::string& text) {
  Ini ini;
  std::string section;
  bool have_section = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Trim takes off only spaces and tabs, so the carriage return of a CRLF line must go first or
    // it would stay in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trim(line);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.rfind(']');
      if (close != std::string::npos) {
        section = Trim(t.substr(1, close - 1));
        // A section name seen before turns have_section off, so the keys under a repeated header
        // are dropped rather than merged: after [a] x=1, [b], [a] y=2, section a holds only x.
        have_section = ini.count(section) == 0;
        if (have_section) ini[section];
        continue;
      }
    }
    size_t eq = t.find('=');
    if (!have_section || eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    // The first '=' splits, so a=1=2 gives the value 1=2, and emplace leaves an earlier value of
    // the same key alone.
    ini[section].emplace(key, Trim(t.substr(eq + 1)));
  }
  return ini;
}

char Sep() {
#if defined(_WIN32)
  return '\\';
#else
  return '/';
#endif
}

std::string SessionDir() {
#if defined(_WIN32)
  char roaming[MAX_PATH + 1] = {};
  SHGetSpecialFolderPathA(nullptr, roaming, CSIDL_APPDATA, TRUE);
  std::string p = roaming;
  size_t at = p.find("Roaming");
  if (at != std::string::npos) p.resize(at == 0 ? 0 : at - 1);
  return p + "\\LocalLow\\Vuvezored\\Temp";
#else
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return std::string(run != nullptr ? run : "/tmp") + "/vuvezored/Temp";
#endif
}

std::string AsciiLower(std::string host) {
  for (char& c : host) c = LowerAscii(c);
  return host;
}

// The host goes in as given; where letter case matters, a caller passes it through AsciiLower
// first, or the path names another file.
std::string ServerFilePath(const std::string& host) {
  return SessionDir() + Sep() + host + ".svr";
}

std::string IndexFilePath(const std::string& host) {
  return SessionDir() + Sep() + host + ".svi";
}

std::string SessionFilePath(const std::string& id) {
  return SessionDir() + Sep() + id + ".svc";
}

std::string SessionId(const std::string& host, const std::string& service) {
  Ini ini = ParseIni(ReadFile(ServerFilePath(host)));
  auto s = ini.find("session info");
  if (s == ini.end()) return "";
  auto k = s->second.find(service);
  return k == s->second.end() ? "" : k->second;
}

std::string SessionValue(const std::string& host, const std::string& service,
                         const std::string& key, bool* found) {
  if (found != nullptr) *found = false;
  std::string id = SessionId(host, service);
  // An id of 0 counts as no session, like a missing one, so no session file is opened for it.
  if (id.empty() || id == "0") return "";
  Ini ini = ParseIni(ReadFile(SessionFilePath(id)));
  auto s = ini.find(service);
  if (s == ini.end()) return "";
  auto k = s->second.find(key);
  if (k == s->second.end()) return "";
  if (found != nullptr) *found = true;
  return k->second;
}

bool FileExists(const std::string& path) {
#if defined(_WIN32)
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
#endif
}

bool HostFilesGone(const std::string& host) {
  return !FileExists(ServerFilePath(host)) && !FileExists(IndexFilePath(host));
}

std::set<std::string> EmptySessionFiles() {
  std::set<std::string> empty;
  for (const std::string& name : SessionDirFiles("", ".svc")) {
    const std::string path = SessionDir() + Sep() + name;
    // A listed file may be deleted before it is read; asking again keeps one already gone from
    // counting as empty.
    if (FileExists(path) && ReadFile(path).empty()) empty.insert(name);
  }
  return empty;
}

std::set<std::string> SessionDirFiles(const std::string& prefix,
                                      const std::string& suffix) {
  std::set<std::string> names;
  auto wanted = [&](const std::string& n) {
    // The size test keeps the subtraction below from wrapping and stops prefix and suffix from
    // sharing characters: ab and bc do not match abc, which has 3 characters against 4.
    return n.size() >= prefix.size() + suffix.size() &&
           n.compare(0, prefix.size(), prefix) == 0 &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
#if defined(_WIN32)
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((SessionDir() + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (wanted(found.cFileName)) names.insert(found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
#else
  DIR* d = opendir(SessionDir().c_str());
  // A directory not made yet gives an empty set, the same answer as one without matches.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (wanted(e->d_name)) names.insert(e->d_name);
  }
  closedir(d);
#endif
  return names;
}

}  // namespace zaridere::test
