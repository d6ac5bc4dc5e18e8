// SPDX-License-Identifier: MIT
// zaridere clean: removes what is left of sessions that nobody holds any
// more, and the files of hosts that name no session. It decides as the
// library's own first opener of a host does (store/session_files.h,
// JudgeHolders), changes a host's files only while it holds the host's
// lock and files lock as the library does, and binds nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/sm_string.h"
#include "store/host_lock.h"
#include "store/names.h"
#include "store/session_files.h"
#include "tools/os.h"
#include "tools/session_view.h"
#include "tools/tool.h"

namespace zaridere::tool {

const char kCleanHelp[] =
    "Usage: zaridere clean [--host H] [--unknown] [--dry-run]\n"
    "\n"
    "Removes from the session directory what is left of sessions whose\n"
    "holders are gone, judged as the host's next first opener judges them\n"
    "(see 'zaridere inspect'):\n"
    "  - the session file of every session with no live holder, with its\n"
    "    server entry reset to 0 and its index entry dropped;\n"
    "  - with --unknown, also those whose holders are unknown: use it only\n"
    "    when you know that every process that held them is gone;\n"
    "  - the server file and the index of every host that names no session\n"
    "    any more;\n"
    "  - session files that no host names and no live process holds.\n"
    "A session that a live process holds is never removed. A host's files\n"
    "are changed only while this command holds the host's lock, as the\n"
    "library does, so a process binding the host meanwhile waits for it and\n"
    "then finds the files as they are then. With --host only that host's\n"
    "files are looked at. Clean binds no handle.\n"
    "\n"
    "Prints one line per file removed, 'removed PATH (why)', and a summary:\n"
    "'removed N files; kept L sessions with a live holder, U with holders\n"
    "unknown'. With --dry-run it takes no lock and removes nothing, and\n"
    "prints 'would remove PATH (why)' and 'would remove N files; ...'\n"
    "instead.\n"
    "\n"
    "Exits 0 when it did its work, 1 when the directory or a host's files\n"
    "cannot be read, a host's lock could not be had or a file could not be\n"
    "removed.\n"
    "\n";

namespace {

constexpr char kServerSuffix[] = ".svr";
constexpr char kIndexSuffix[] = ".svi";
constexpr char kSessionSuffix[] = ".svc";

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string Stem(const std::string& name) {
  return name.substr(0, name.size() - 4);
}

// The session id a session file's name carries, or 0 when it is no name
// the library gives a session.
int32_t IdOfName(const std::string& name) {
  if (!EndsWith(name, kSessionSuffix)) return 0;
  std::string digits = Stem(name);
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return 0;
  long long id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id <= INT32_MAX ? static_cast<int32_t>(id) : 0;
}

// One value of a profile file, as the library reads it; false when the
// file is there but cannot be read.
bool ReadValue(const SmString& file, const char* section, const char* key,
               std::string* value, bool* found = nullptr) {
  const platform::ProfileKey k{section, key};
  char* text = nullptr;
  if (!platform::GetProfileValues(&k, 1, &text, nullptr, file.Text())) {
    return false;
  }
  if (found != nullptr) *found = text != nullptr;
  value->assign(text != nullptr ? text : "");
  platform::Free(text);
  return true;
}

// The keys of a section, as the library lists them; false when they could
// not be read.
bool ReadKeys(const SmString& file, const char* section,
              std::vector<std::string>* keys) {
  // A file that is there but cannot be read lists no keys, so it is asked
  // for one value first.
  std::string ignored;
  if (!ReadValue(file, section, nullptr, &ignored)) return false;
  char* list = platform::GetProfileKeys(section, file.Text());
  if (list == nullptr) return false;
  for (const char* k = list; *k != '\0'; k += std::strlen(k) + 1) {
    keys->emplace_back(k);
  }
  platform::Free(list);
  return true;
}

// The host lock, held as a connect holds it, for as long as this lives: made
// afresh when nobody has it open, else waited for within the library's
// bound. held() is false when it could not be had.
class HeldHostLock {
 public:
  explicit HeldHostLock(const SmString& host) {
    SmString name = HostLockName(host.Text());
    if (name.IsEmpty()) return;
    uint32_t error = 0;
    lock_ = platform::CreateSemaphore(name.Text(), 0, 1, &error);
    if (lock_ == nullptr) return;
    held_ = error != platform::kErrorAlreadyExists ||
            WaitForHostLock(host, &lock_, LockWaitMs());
  }
  ~HeldHostLock() {
    if (held_) platform::ReleaseSemaphore(lock_, 1, nullptr);
    platform::CloseSync(lock_);
  }
  HeldHostLock(const HeldHostLock&) = delete;
  HeldHostLock& operator=(const HeldHostLock&) = delete;

  bool held() const { return held_; }

 private:
  platform::SyncHandle lock_ = nullptr;
  bool held_ = false;
};

class Cleaner {
 public:
  Cleaner(std::string directory, bool unknown, bool dry_run)
      : directory_(std::move(directory)),
        dir_(directory_.c_str()),
        unknown_(unknown),
        dry_run_(dry_run) {}

  // `plain`: the host's name when known (--host), else "" and it is read
  // back from the stem.
  void CleanHost(const std::string& stem, const std::string& plain,
                 const std::vector<std::string>& all);
  // Session files that no host named: after every host.
  void CleanUnnamed(const std::vector<std::string>& all);

  int Finish() const {
    std::printf(
        "%s %d file%s; kept %d session%s with a live holder, %d with "
        "holders unknown\n",
        dry_run_ ? "would remove" : "removed", removed_,
        removed_ == 1 ? "" : "s", live_, live_ == 1 ? "" : "s", unknown_kept_);
    if (unknown_kept_ > 0 && !unknown_) {
      std::printf(
          "('zaridere inspect' lists the sessions whose holders are unknown; "
          "--unknown removes them)\n");
    }
    return failed_ ? kExitFailed : kExitOk;
  }

 private:
  // Removes the file, or says that it would; true when it is gone (or
  // would be).
  bool Remove(const std::string& name, const std::string& why) {
    const std::string path = JoinPath(directory_, name);
    if (!dry_run_ && !platform::RemoveFile(path.c_str())) {
      std::fprintf(stderr, "zaridere: clean: cannot remove %s\n", path.c_str());
      failed_ = true;
      return false;
    }
    std::printf("%s %s (%s)\n", dry_run_ ? "would remove" : "removed",
                path.c_str(), why.c_str());
    ++removed_;
    return true;
  }

  // Judges the session in `name` and removes it when it may go; `what`
  // names it for the person. True when it went (or would).
  bool CleanSession(const std::string& name, int32_t id,
                    const std::string& what) {
    // Named by two server files: judged once.
    auto seen = handled_.find(name);
    if (seen != handled_.end()) return seen->second;
    bool& gone = handled_[name];
    gone = Judge(name, id, what);
    return gone;
  }

  bool Judge(const std::string& name, int32_t id, const std::string& what) {
    SmString file;
    if (!SessionFileName(dir_, id, &file)) return false;
    switch (JudgeHolders(dir_, file, id)) {
      case platform::SessionHolders::kLive:
        ++live_;
        return false;
      case platform::SessionHolders::kNone:
        return Remove(name, what + ": no live holder");
      case platform::SessionHolders::kUnknown:
        if (!unknown_) {
          ++unknown_kept_;
          return false;
        }
        return Remove(name, what +
                                ": holders unknown, removed as --unknown "
                                "asks");
    }
    return false;
  }

  // A host whose files were left alone: what it names is unknown, so no
  // session of it is taken for one that no host names.
  void LeftAlone(const std::string& stem, const std::string& why,
                 bool failure) {
    std::printf("left alone: host %s (%s)\n", stem.c_str(), why.c_str());
    skipped_.insert(stem);
    if (failure) failed_ = true;
  }

  // Drops the index entry of `id` while it still holds `value`.
  void Unindexed(const SmString& host, int32_t id, const std::string& value) {
    if (!dry_run_) Unindex(dir_, host, id, value.c_str());
  }

  std::string directory_;
  SmString dir_;
  bool unknown_;
  bool dry_run_;
  int removed_ = 0;
  int live_ = 0;
  int unknown_kept_ = 0;
  bool failed_ = false;
  // Session files judged already, and whether they went (or would).
  std::map<std::string, bool> handled_;
  std::set<std::string> skipped_;  // hosts left alone
};

void Cleaner::CleanHost(const std::string& stem, const std::string& plain,
                        const std::vector<std::string>& all) {
  // The lock's name is the host's: a stem shortened for a long host cannot
  // be turned back into it, and such a host is left alone unless named.
  const SmString host(plain.empty() ? Unescape(stem).c_str() : plain.c_str());
  SmString mapped = ServerFileStem(host.Text());
  if (mapped.IsEmpty() || stem != mapped.Text()) {
    LeftAlone(stem,
              "its name cannot be read back from its shortened file name, so "
              "its lock cannot be taken",
              false);
    return;
  }
  std::unique_ptr<HeldHostLock> lock;
  if (!dry_run_) {
    lock = std::make_unique<HeldHostLock>(host);
    if (!lock->held()) {
      LeftAlone(stem,
                "its lock could not be had: a stopped process may hold it",
                true);
      return;
    }
  }
  // The files lock too, as a new session is made under it; a dry run reads
  // under it where the platform rewrites files in place, as inspect does.
  HostFilesGuard files(host, !dry_run_);
  SmString server;
  SmString index;
  if (!ServerFileAt(dir_, host, &server) || !IndexFileAt(dir_, host, &index)) {
    LeftAlone(stem, "out of memory", true);
    return;
  }
  bool in_use = false;  // some session of the host stays
  std::vector<std::string> services;
  if (!ReadKeys(server, kServerSection, &services)) {
    LeftAlone(stem, "its server file cannot be read", true);
    return;
  }
  std::set<int32_t> named;
  for (const std::string& service : services) {
    std::string value;
    int32_t id = 0;
    if (!ReadValue(server, kServerSection, service.c_str(), &value) ||
        !ReadServerEntry(server.Text(), service.c_str(), &id)) {
      in_use = true;
      continue;
    }
    SmString file;
    if (id == 0 || !SessionFileName(dir_, id, &file)) continue;
    named.insert(id);
    const std::string name = std::to_string(id) + kSessionSuffix;
    // An entry whose session file is gone names a deleted session: the
    // next connect makes a new one in its place.
    if (!platform::PathExists(file.Text())) continue;
    std::string indexed;
    bool has_index_entry = false;
    const std::string id_text = std::to_string(id);
    ReadValue(index, kIndexSection, id_text.c_str(), &indexed,
              &has_index_entry);
    if (!CleanSession(name, id,
                      "session " + id_text + " of host " + stem + ", service " +
                          service)) {
      in_use = true;
      continue;
    }
    if (dry_run_) continue;
    // Reset over the entry read, as the first opener does.
    const platform::ProfileExpectation expected{kServerSection, service.c_str(),
                                                value.c_str()};
    const platform::ProfileEntry zero{service.c_str(), "0"};
    platform::WriteProfileStringsIf(&expected, 1, kServerSection, &zero, 1,
                                    server.Text());
    if (has_index_entry) Unindexed(host, id, indexed);
  }
  // The host's sessions that no server entry names any more, from its
  // index, or from the whole folder when the index is gone while the
  // server file is there, as the first opener finds them.
  const bool have_index = platform::PathExists(index.Text());
  std::vector<std::string> ids;
  if (have_index && !ReadKeys(index, kIndexSection, &ids)) {
    LeftAlone(stem, "its index cannot be read", true);
    return;
  }
  if (!have_index && platform::PathExists(server.Text())) {
    for (const std::string& name : all) {
      if (IdOfName(name) != 0) ids.push_back(Stem(name));
    }
  }
  for (const std::string& id_text : ids) {
    const int32_t id =
        static_cast<int32_t>(std::strtol(id_text.c_str(), nullptr, 10));
    if (id <= 0 || named.count(id) != 0) continue;
    const std::string name = std::to_string(id) + kSessionSuffix;
    std::string indexed;
    if (have_index) ReadValue(index, kIndexSection, id_text.c_str(), &indexed);
    SmString file;
    if (!SessionFileName(dir_, id, &file)) continue;
    std::string owner;
    std::string tag;
    if (!platform::PathExists(file.Text()) ||
        !ReadValue(file, kSessionTagSection, kSessionServerKey, &owner) ||
        !ReadValue(file, kSessionTagSection, kSessionTagKey, &tag) ||
        owner != stem || (have_index && tag != indexed)) {
      // The number belongs to no session of this host any more: the entry
      // has nothing left to find.
      if (have_index) Unindexed(host, id, indexed);
      continue;
    }
    if (!CleanSession(name, id,
                      "session " + id_text + " of host " + stem +
                          ", which no server entry names")) {
      in_use = true;
    } else if (have_index) {
      Unindexed(host, id, indexed);
    }
  }
  if (in_use) return;
  // Nothing of the host is left: its files go, the index after the server
  // file, never before it.
  const std::string why = "host " + stem + " names no session";
  if (platform::PathExists(server.Text()) &&
      !Remove(stem + kServerSuffix, why)) {
    return;
  }
  if (have_index) Remove(stem + kIndexSuffix, why);
}

void Cleaner::CleanUnnamed(const std::vector<std::string>& all) {
  // A session file that no host named: no connect can join it, so only its
  // holders' word counts, and no host lock is needed.
  for (const std::string& name : all) {
    const int32_t id = IdOfName(name);
    if (id == 0 || handled_.count(name) != 0) continue;
    SmString file;
    std::string owner;
    if (!SessionFileName(dir_, id, &file) ||
        !ReadValue(file, kSessionTagSection, kSessionServerKey, &owner)) {
      continue;
    }
    // One that may belong to a host left alone may be named by it.
    if (skipped_.count(owner) != 0 || (owner.empty() && !skipped_.empty())) {
      continue;
    }
    CleanSession(name, id,
                 "session " + std::to_string(id) + ", which no host names");
  }
}

}  // namespace

int RunClean(const std::vector<std::string>& args) {
  Options options("clean", {"--host"}, {"--unknown", "--dry-run"});
  if (!options.Parse(args)) return kExitUsage;
  const std::string directory = SessionDirectory();
  std::printf("session directory %s\n",
              directory.empty() ? "(none)" : directory.c_str());
  Cleaner cleaner(directory, options.Has("--unknown"),
                  options.Has("--dry-run"));
  if (!directory.empty() && PathMissing(directory)) {
    std::printf("no sessions yet (the directory does not exist)\n");
    return cleaner.Finish();
  }
  std::vector<std::string> names;
  if (directory.empty() || !ListDirectory(directory, &names)) {
    std::fprintf(stderr, "zaridere: clean: cannot read the directory\n");
    return kExitFailed;
  }
  std::set<std::string> stems;
  std::vector<std::string> sessions;
  for (const std::string& name : names) {
    if (EndsWith(name, kServerSuffix) || EndsWith(name, kIndexSuffix)) {
      stems.insert(Stem(name));
    } else if (IdOfName(name) != 0) {
      sessions.push_back(name);
    }
  }
  if (options.Has("--host")) {
    SmString plain(options.Get("--host").empty()
                       ? "localhost"
                       : options.Get("--host").c_str());
    plain.ToLower();
    const std::string only = Stem(ServerFileName(plain.Text()));
    if (stems.count(only) != 0) {
      cleaner.CleanHost(only, plain.Text(), sessions);
    } else {
      std::printf("no files of host %s\n", only.c_str());
    }
    return cleaner.Finish();
  }
  for (const std::string& stem : stems) cleaner.CleanHost(stem, "", sessions);
  cleaner.CleanUnnamed(sessions);
  return cleaner.Finish();
}

}  // namespace zaridere::tool
