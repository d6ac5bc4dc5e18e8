// SPDX-License-Identifier: MIT
// zaridere inspect: the session directory, file by file, with its damage
// and whether live processes stand behind its link counts. It only reads:
// it binds nothing, so it can never be the host's first opener and reset a
// session whose holders died, which is what a person debugging one needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/failure_note.h"
#include "common/platform.h"
#include "store/session_data.h"
#include "tools/os.h"
#include "tools/session_view.h"
#include "tools/tool.h"

namespace zaridere::tool {

// Prints what ViewDirectory parsed from the session files and adds what only the running system
// can tell, namely whether somebody still holds each session. RunInspect settles the options and
// the folder, then goes through the hosts by PrintHost and through the orphans itself; both end in
// PrintSection, which asks ProbeSessionHolders about the link count. Problems come from two
// sources: the view counts its own, and PrintSection returns those that need the live check, which
// travel up as extra. The sum decides the exit code.
const char kInspectHelp[] =
    "Usage: zaridere inspect [--host H] [--contents] [--cut N]\n"
    "\n"
    "Lists the session directory: every host (its server file), each service\n"
    "with its session id and session file, the session's link count, and\n"
    "every item with its stored size (characters of base64 text) and its\n"
    "decoded size (bytes a get delivers). With --host only that host's files\n"
    "are read. With --contents each item's bytes are shown too: as text in\n"
    "double quotes when every byte is printable ASCII (tab, line feed and\n"
    "carriage return written \\t, \\n, \\r), else in hex; at most N bytes\n"
    "(--cut, default 64), with the rest left out.\n"
    "\n"
    "Beside each link count stands what the system tells about the\n"
    "processes holding the session's links: 'live holder: process P' on\n"
    "Linux, 'live holder, process not known' on Windows (whose holder\n"
    "objects do not name their processes) and wherever the system cannot\n"
    "name them, 'no live holder', or 'holders unknown' and why: the\n"
    "session names no holders' record (an older library made it), the\n"
    "record is missing or is not the one its holders used, or, on Linux,\n"
    "the session is in the plain layout, without a %session section,\n"
    "beside a record that is missing or names no epoch. A count above 0\n"
    "that no live holder backs is a problem: some holder ended without\n"
    "letting go, and the host's next first opener (or 'zaridere clean')\n"
    "removes the session. No first opener removes a session whose holders\n"
    "are unknown: its files are listed under it, for a person to remove\n"
    "once its holders are gone ('zaridere clean --unknown').\n"
    "\n"
    "Anything inconsistent is printed as a line 'problem: ...' under what it\n"
    "concerns: a length key with which a get finds no item (missing, not\n"
    "above 0, or cutting the text short of it), a text that does not decode\n"
    "or unpack, a missing link count, a count no live holder backs, a\n"
    "server entry naming a missing session file, a session file no server\n"
    "entry names (orphan). The last line is 'problems: N'. A length key\n"
    "that does not match its text while a get still delivers the item is\n"
    "a 'note: ...', as is an empty item. Names the library maps to safe\n"
    "file names and keys (%xx) are shown as stored, with the plain name\n"
    "beside.\n"
    "\n"
    "Inspect only reads: it binds no handle and changes no file, so it\n"
    "never resets a session. A user who has no sessions yet (no session\n"
    "directory) is told so.\n"
    "\n"
    "Exits 0 when nothing is inconsistent, 3 when something is, and 1 when\n"
    "the directory cannot be read, the host has no server file, or the\n"
    "directory is refused as the library refuses it (on Linux: a symbolic\n"
    "link, or another user's), which is then said on standard error.\n"
    "\n";

namespace {

struct Settings {
  std::string directory;
  bool contents = false;
  // Limits only what is shown, not what is decoded; the decoded size printed for an item is that
  // of the whole item.
  size_t cut = 64;
};

void PrintNotes(const std::vector<std::string>& lines, const char* label,
                const char* indent) {
  for (const std::string& l : lines) {
    std::printf("%s%s: %s\n", indent, label, l.c_str());
  }
}

// The cast makes bytes from 0x80 up compare as large numbers; as a signed char they would be
// negative. An empty string counts as printable.
bool Printable(const std::string& bytes) {
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7E) && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

// The item's bytes as a person reads them, at most `cut` of them.
std::string ShownBytes(const std::string& bytes, size_t cut) {
  // The choice between text and hex is made on this cut piece, so bytes beyond the cut have no say
  // in it.
  std::string shown = bytes.substr(0, cut);
  std::string out;
  if (Printable(shown)) {
    out = "text: \"";
    for (char c : shown) {
      if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        // Quotes and backslashes are escaped so that the closing quote is clear and a real
        // backslash followed by t is not taken for a tab.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
    }
    out += "\"";
  } else {
    out = "hex:";
    for (char c : shown) {
      unsigned char u = static_cast<unsigned char>(c);
      out += ' ';
      out += kHexDigits[u >> 4];
      out += kHexDigits[u & 15];
    }
  }
  // Compares with the full length, so the remark appears only when something was left out: 100
  // bytes with a cut of 64 end in "(first 64 of 100 bytes)".
  if (shown.size() < bytes.size()) {
    out += " ... (first " + std::to_string(shown.size()) + " of " +
           std::to_string(bytes.size()) + " bytes)";
  }
  return out;
}

}  // namespace

// Answers in three ways: live holders, none, or unknown with the reason in why. Unknown is what
// seen is left at, both for an id that cannot be asked about and when the platform cannot tell;
// only the latter also sets kept, which makes PrintSection list files to remove by hand.
HolderProbe ProbeSessionHolders(const std::string& session_directory,
                                long long session_id) {
  HolderProbe probe;
  SmString file;
  // The upper bound keeps the cast to int32_t below from changing the id, and the test for 0 or
  // less catches the -1 that IdOfFile gives for a name without an id. Format comes last, so it
  // runs only with a usable folder and id.
  if (session_directory.empty() || session_id <= 0 || session_id > INT32_MAX ||
      !file.Format("%s%c%lld.svc", session_directory.c_str(),
                   platform::PathSeparator(), session_id)) {
    probe.why = "no session to ask about";
    return probe;
  }
  // The epoch the library's first opener asks with, so that what is shown
  // here is what decides whether the session is reset.
  uint64_t epoch = 0;
  bool plain = false;
  const SmString directory(session_directory.c_str());
  // A failed read may leave anything in epoch, so it is set back to 0, which the reasons below
  // treat as no epoch named.
  if (!ProbeEpochOf(directory, file, &epoch, &plain)) epoch = 0;
  switch (platform::ProbeSessionHolders(
      session_directory.c_str(), static_cast<int32_t>(session_id), epoch)) {
    case platform::SessionHolders::kLive:
      probe.seen = HolderProbe::Seen::kLive;
      // May come back empty although a holder is alive; PrintSection then says that the process is
      // not known.
      probe.processes = SessionHolderProcesses(session_directory, session_id);
      break;
    case platform::SessionHolders::kNone:
      probe.seen = HolderProbe::Seen::kNone;
      break;
    case platform::SessionHolders::kUnknown:
      probe.kept = true;
      // The reasons go from the narrowest to the widest: the plain layout without an epoch is told
      // apart first, then a missing epoch alone, and what remains is an epoch that the record does
      // not bear out.
      if (plain && epoch == 0) {
        probe.why = PathMissing(JoinPath(session_directory, kHoldersLockFile))
                        ? "a session in the plain layout, and no holders' "
                          "record beside it"
                        : "a session in the plain layout, and the holders' "
                          "record beside it names no epoch";
      } else if (epoch == 0) {
        probe.why = "the session names no holders' record";
      } else {
        probe.why =
            "the holders' record is missing or is not the one its holders "
            "used";
      }
      break;
  }
  return probe;
}

namespace {

// For 12 and 34 this gives "live holders: processes 12, 34". The caller deals with an empty list
// itself, as the wording here would make no sense for it.
std::string ProcessList(const std::vector<long long>& pids) {
  std::string out =
      pids.size() == 1 ? "live holder: process " : "live holders: processes ";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out;
}

// Prints the section; answers the problems found beyond those in the view
// (a count no live holder backs). id: the session's id, or -1. files: the
// session's files, for a person to remove should nobody else ever do it.
int PrintSection(const Settings& settings, const SectionView& s, long long id,
                 const std::vector<std::string>& files, const char* indent) {
  std::string inner = std::string(indent) + "  ";
  // Counts only the problem found by the live check. Those in s.problems are printed here too but
  // belong to the view's count, and adding them would count them twice.
  int extra = 0;
  // Without a link count there is nothing to hold against the holders, so the system is not asked.
  if (s.has_linkcount) {
    HolderProbe probe = ProbeSessionHolders(settings.directory, id);
    std::string holders;
    switch (probe.seen) {
      case HolderProbe::Seen::kLive:
        holders = probe.processes.empty() ? "live holder, process not known"
                                          : ProcessList(probe.processes);
        break;
      case HolderProbe::Seen::kNone:
        holders = "no live holder";
        break;
      case HolderProbe::Seen::kUnknown:
        holders = "holders unknown (" + probe.why + ")";
        break;
    }
    std::printf("%slinkcount %s; %s\n", indent, s.linkcount.c_str(),
                holders.c_str());
    // Files are named only where no opener will clear the session away. With no live holder, the
    // next first opener does it, and a person need not.
    if (probe.kept) {
      std::printf("%skept until removed by hand, once its holders are gone:\n",
                  indent);
      for (const std::string& f : files) {
        std::printf("%s%s\n", inner.c_str(), f.c_str());
      }
    }
    // Text that is no number gives 0 and so raises no problem at this point. A count of 0 without
    // holders is consistent; 2 without holders is not.
    long long count = std::atoll(s.linkcount.c_str());
    if (probe.seen == HolderProbe::Seen::kNone && count > 0) {
      std::printf(
          "%sproblem: linkcount %lld, but no live process holds a "
          "link: a holder ended without letting go\n",
          indent, count);
      ++extra;
    }
  }
  PrintNotes(s.problems, "problem", indent);
  if (s.items.empty()) std::printf("%sno items\n", indent);
  for (const ItemView& item : s.items) {
    std::printf("%sitem %s: stored %zu", indent, ShownName(item.key).c_str(),
                item.stored);
    if (item.decoded) std::printf(", decoded %d", item.decoded_size);
    std::printf("\n");
    PrintNotes(item.problems, "problem", inner.c_str());
    PrintNotes(item.notes, "note", inner.c_str());
    // An item that did not decode has no bytes to show, and an empty one would only add a pair of
    // quotes.
    if (settings.contents && item.decoded && !item.bytes.empty()) {
      std::printf("%s%s\n", inner.c_str(),
                  ShownBytes(item.bytes, settings.cut).c_str());
    }
  }
  return extra;
}

// The session id a session file's name carries, or -1.
long long IdOfFile(const std::string& file_name) {
  size_t dot = file_name.find('.');
  // At most ten digits may stand before the dot, which is enough for the largest 32-bit id and far
  // too few to overflow long long. A name that starts with the dot or has none carries no id.
  if (dot == 0 || dot == std::string::npos || dot > 10) return -1;
  long long id = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (file_name[i] < '0' || file_name[i] > '9') return -1;
    // "42.svc" goes from 4 to 4 * 10 + 2 = 42. Ten digits can still exceed an int32_t, which
    // ProbeSessionHolders turns away.
    id = id * 10 + (file_name[i] - '0');
  }
  return id;
}

int PrintHost(const Settings& settings, const HostView& host) {
  int extra = 0;
  std::printf("host %s (%s)\n", ShownName(host.host).c_str(),
              host.file_name.c_str());
  PrintNotes(host.problems, "problem", "  ");
  if (host.has_server_section && host.services.empty()) {
    std::printf("  no services\n");
  }
  for (const ServiceView& s : host.services) {
    std::printf("  service %s: ", ShownName(s.service).c_str());
    // No session file can mean two things: an entry that simply has no session, or one with
    // something wrong. Only the first is called "no session"; for the second, the problem lines
    // below say what is the matter.
    if (s.session_file.empty() && s.problems.empty()) {
      std::printf("no session (%s)\n", s.id.c_str());
    } else if (s.session_file.empty()) {
      std::printf("session %s\n", s.id.c_str());
    } else {
      std::printf("session %s (%s)\n", s.id.c_str(), s.session_file.c_str());
    }
    PrintNotes(s.problems, "problem", "    ");
    if (s.has_section) {
      // A person clearing the session by hand has to deal with both places, the session file and
      // the entry that names it, so the second line spells out the entry, as in "(entry demo=42)".
      const std::vector<std::string> files = {
          JoinPath(settings.directory, s.session_file),
          JoinPath(settings.directory, host.file_name) + " (entry " +
              s.service + "=" + s.id + ")"};
      extra += PrintSection(settings, s.section, IdOfFile(s.session_file),
                            files, "    ");
    }
  }
  return extra;
}

}  // namespace

int RunInspect(const std::vector<std::string>& args) {
  Options options("inspect", {"--host", "--cut"}, {"--contents"});
  if (!options.Parse(args)) return kExitUsage;
  Settings settings;
  settings.contents = options.Has("--contents");
  if (options.Has("--cut")) {
    std::string n = options.Get("--cut");
    char* end = nullptr;
    unsigned long long cut = std::strtoull(n.c_str(), &end, 10);
    // strtoull takes a minus sign and wraps the value round, hence the look at the first
    // character. The empty string needs its own test because end would then point at a closing
    // zero, as after a good number; "12x" fails as end stops at the x.
    if (n.empty() || n[0] == '-' || *end != 0 || cut == 0) {
      return UsageError("inspect", "--cut needs a number above 0, not " + n);
    }
    settings.cut = static_cast<size_t>(cut);
  }
  settings.directory = SessionDirectory();
  // The library refuses a session folder that is a symbolic link or
  // another user's, and so does inspect: what lies behind it is none of
  // this user's sessions.
  std::string refused = RefusedFolder(settings.directory);
  // Puts the folder in front of the reason, but only when there is one: from here on, a string
  // that is not empty means refused.
  if (!refused.empty()) refused = settings.directory + ": " + refused;
  char noted[failure::kLongestNotedPath + 512];
  // With no folder at all there is nothing for RefusedFolder to look at, so the reason comes from
  // the library's failure note. It counts only if it is a system failure marked as a refusal; an
  // empty folder name for another reason goes on to the listing.
  if (settings.directory.empty() &&
      failure::Describe(noted, sizeof noted) == failure::Kind::kSystem &&
      failure::Refused()) {
    refused = noted;
  }
  if (!refused.empty()) {
    std::fprintf(stderr,
                 "zaridere: inspect: the session folder is refused, as the "
                 "library refuses it: %s ('zaridere doctor' tells how to "
                 "mend it)\n",
                 refused.c_str());
    return kExitFailed;
  }
  std::string only;
  // Turned into a file name by the same function the demo uses, so a host is matched by its server
  // file and not by the spelling given.
  if (options.Has("--host")) only = ServerFileName(options.Get("--host"));
  std::printf("session directory %s\n", settings.directory.empty()
                                            ? "(none)"
                                            : settings.directory.c_str());
  // A user who never bound a handle has no session folder: that is no
  // failure, only nothing to show.
  if (!settings.directory.empty() && PathMissing(settings.directory)) {
    std::printf("no sessions yet (the directory does not exist)\n");
    // Having no sessions is fine in general, but a host asked for by name and not found is a
    // failure, here just as when the folder exists.
    if (!only.empty()) {
      std::fprintf(stderr, "zaridere: inspect: no server file %s\n",
                   only.c_str());
      return kExitFailed;
    }
    std::printf("problems: 0\n");
    return kExitOk;
  }
  DirectoryView view = ViewDirectory(settings.directory, only);
  if (!view.readable) {
    std::fprintf(stderr, "zaridere: inspect: cannot read the directory\n");
    return kExitFailed;
  }
  // Tested before anything is printed about hosts, so that a host not found ends in an error and
  // not in "no hosts" with exit 0.
  if (!only.empty() && view.hosts.empty()) {
    std::fprintf(stderr, "zaridere: inspect: no server file %s\n",
                 only.c_str());
    return kExitFailed;
  }
  int extra = 0;
  if (view.hosts.empty() && view.orphans.empty()) std::printf("no hosts\n");
  for (const HostView& host : view.hosts) extra += PrintHost(settings, host);
  for (const OrphanView& orphan : view.orphans) {
    std::printf("session file %s\n", orphan.file_name.c_str());
    std::printf("  problem: orphan: no server entry names it\n");
    for (const SectionView& s : orphan.sections) {
      std::printf("  service %s\n", ShownName(s.name).c_str());
      // An orphan has no server entry, so its own file is the only one to name for removal. The
      // holders are asked about all the same: a session may be held although no entry names it.
      extra += PrintSection(settings, s, IdOfFile(orphan.file_name),
                            {JoinPath(settings.directory, orphan.file_name)},
                            "    ");
    }
  }
  PrintNotes(view.problems, "problem", "");
  if (!view.others.empty()) {
    std::printf("other entries:");
    for (const std::string& o : view.others) std::printf(" %s", o.c_str());
    std::printf("\n");
  }
  // extra holds only link counts without a live holder, which the view cannot know, so the two
  // parts do not overlap.
  int problems = CountProblems(view) + extra;
  std::printf("problems: %d\n", problems);
  return problems == 0 ? kExitOk : kExitProblems;
}

}  // namespace zaridere::tool
