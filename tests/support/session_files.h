// SPDX-License-Identifier: MIT
// Reads the session files the way a person would: as text, independently
// of the library's own profile code.
#ifndef ZARIDERE_TESTS_SUPPORT_SESSION_FILES_H_
#define ZARIDERE_TESTS_SUPPORT_SESSION_FILES_H_

#include <map>
#include <set>
#include <string>

namespace zaridere::test {

// section -> key -> value, first occurrence wins, names as written.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

Ini ParseIni(const std::string& text);

// The session directory of this user (POSIX: from XDG_RUNTIME_DIR; Windows:
// beside the roaming application-data folder).
std::string SessionDir();
char Sep();

// The host with its ASCII letters lower-cased, as the library does before
// it names the host's files.
std::string AsciiLower(std::string host);

std::string ServerFilePath(const std::string& host);
// The host's session index, beside its server file.
std::string IndexFilePath(const std::string& host);
std::string SessionFilePath(const std::string& id);

// The service's session id in the host's server file, "" when missing.
std::string SessionId(const std::string& host, const std::string& service);
// A key of the service's section in its session file, "" when missing;
// `found` (may be null) tells a missing key from an empty value.
std::string SessionValue(const std::string& host, const std::string& service,
                         const std::string& key, bool* found = nullptr);
bool FileExists(const std::string& path);
// The names of the files in the session directory that start with `prefix`
// and end with `suffix`, sorted.
std::set<std::string> SessionDirFiles(const std::string& prefix,
                                      const std::string& suffix);
// The names of the empty session files (".svc", 0 bytes) in the session
// directory: claims of new sessions that were never tagged.
std::set<std::string> EmptySessionFiles();
// Neither the host's server file nor its index is there: what the last
// delete of a host that has no other session and no other holder leaves.
bool HostFilesGone(const std::string& host);

}  // namespace zaridere::test

#endif  // ZARIDERE_TESTS_SUPPORT_SESSION_FILES_H_
