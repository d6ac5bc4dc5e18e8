// SPDX-License-Identifier: MIT
// zaridere doctor: what the library needs of this system (its folders and
// the limits it depends on), checked one by one, with the mending for
// whatever is wrong. It only looks: nothing is created or changed.
#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"
#include "tools/os.h"
#include "tools/tool.h"

namespace zaridere::tool {

// Gathers findings first and prints them at the end, so the problem count and the exit code come
// from the same list as the lines. RunDoctor takes the folders from DoctorFolders, passes each to
// CheckFolder, which hands a missing one to CheckMissing, and then adds what CheckLimits finds.
// Each check appends to that shared list. A folder with a problem also goes on a second list,
// which keeps the folders below it from being judged.
const char kDoctorHelp[] =
    "Usage: zaridere doctor\n"
    "\n"
    "Checks what the library needs of this system and prints one line per\n"
    "finding: 'ok: ...' for what is as it should be, 'note: ...' for what\n"
    "is worth knowing but wrong with nothing, and 'problem: ...' for what\n"
    "keeps the library from working, with how to mend it. The last line is\n"
    "'problems: N'.\n"
    "\n"
    "It checks the session folder and the folders above it as the library\n"
    "walks them, and the folders of the lock files (Linux), the registry\n"
    "store (Linux) and the log: that each is there or can be made, and is\n"
    "a folder you may write in with room left on its file system. On Linux\n"
    "the library's own folders must also be yours and no symbolic link, or\n"
    "it refuses them and no session connects, and nobody else may enter or\n"
    "write them. On Linux it checks the limits too: the descriptor limit\n"
    "(ulimit -n), of which every bound handle keeps one, and the inotify\n"
    "limits that the library's watch of the session files uses.\n"
    "\n"
    "Doctor only looks: it binds no handle and creates or changes nothing.\n"
    "\n"
    "Exits 0 when no line is a problem, and 1 when one is.\n"
    "\n";

namespace {

// A write replaces the whole file beside the old one, so a file system
// must hold a second copy of the largest file: 16 MiB, the bound of every
// profile file but a session file (common/platform.h).
constexpr unsigned long long kLeastFreeBytes = 16ull << 20;

// The mask drops the file type bits, so 040750 is shown as "0750", the form chmod takes.
std::string Mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", mode & 0777);
  return text;
}

// Changes unit only from 10 upwards, so that rounding down never hides much: 16 MiB is shown as
// "16 MiB", but 5 MiB as "5120 KiB".
std::string Size(unsigned long long bytes) {
  char text[32];
  if (bytes >= (10ull << 30)) {
    std::snprintf(text, sizeof text, "%llu GiB", bytes >> 30);
  } else if (bytes >= (10ull << 20)) {
    std::snprintf(text, sizeof text, "%llu MiB", bytes >> 20);
  } else {
    std::snprintf(text, sizeof text, "%llu KiB", bytes >> 10);
  }
  return text;
}

// The folder above `path`, or "" at the top.
std::string Parent(const std::string& path) {
  const char separator = platform::PathSeparator();
  size_t end = path.size();
  while (end > 1 && path[end - 1] == separator) --end;
  // The search starts before any trailing separators: "/home/u/" has end 7, finds the separator at
  // 5 and gives "/home". For "/" itself end is 1, which gives "" and ends the climb in
  // CheckMissing.
  size_t at = path.rfind(separator, end - 1);
  if (at == std::string::npos || end <= 1) return "";
  // The root keeps its separator: "/tmp" gives "/", not an empty string, which would mean that
  // there is nothing above.
  if (at == 0) return path.substr(0, 1);
  // "C:\" stays whole.
  if (at == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, at);
}

void Add(std::vector<Finding>* out, Finding::Kind kind,
         const std::string& text) {
  out->push_back({kind, text});
}

// Climbs to the nearest folder that is there, since that is where making the missing ones would
// begin: its being writable decides between ok and problem. Each Parent is shorter than the last,
// so the climb ends.
void CheckMissing(const DoctorFolder& f, std::vector<Finding>* out) {
  std::string above = Parent(f.path);
  while (!above.empty() && PathMissing(above)) above = Parent(above);
  const FolderFacts parent = LookAtFolder(above);
  const std::string what = f.role + " " + f.path;
  if (above.empty() || !parent.is_folder || !parent.writable) {
    Add(out, Finding::Kind::kProblem,
        what + " is not there and cannot be made: " +
            (above.empty() ? std::string("nothing above it is there")
                           : above + " is not a folder you may write in") +
            "; mend: make it yourself (mkdir -p -m 700 " + f.path + ")");
    return;
  }
  // Stays empty when the system did not tell the free space, so that no made-up figure is shown.
  std::string room;
  if (parent.space_known)
    room = std::string(", ").append(Size(parent.free_bytes)).append(" free");
  Add(out, Finding::Kind::kOk,
      what + ": not there yet; the library makes it at first use" + room);
}

// Goes from what rules out further checks to what does not. A refused link, something that is no
// folder, or a foreign owner returns at once, as the later facts would mean little; mode, write
// access and room are each reported, so one folder can yield several problems.
void CheckFolder(const DoctorFolder& f, std::vector<Finding>* out) {
  const FolderFacts facts = LookAtFolder(f.path);
  const std::string what = f.role + " " + f.path;
  if (!facts.exists) {
    CheckMissing(f, out);
    return;
  }
  if (facts.is_link) {
    const std::string to =
        facts.link_target.empty()
            ? std::string()
            : std::string(" (to ").append(facts.link_target).append(")");
    if (f.kept_private) {
      Add(out, Finding::Kind::kProblem,
          what + " is a symbolic link" + to +
              ", which the library refuses: no session connects; mend: "
              "remove the link (rm " +
              f.path + "); the library makes the folder at first use");
      return;
    }
    // No return here: a link the library follows is still checked like any folder, so a note may
    // be followed by an ok or a problem.
    Add(out, Finding::Kind::kNote,
        what + " is a link" + to + ", which the library follows");
  }
  if (!facts.is_folder) {
    Add(out, Finding::Kind::kProblem,
        what + " is not a folder; mend: move it away (mv " + f.path + " " +
            f.path + ".old)");
    return;
  }
  bool wrong = false;
  if (f.kept_private && !facts.ours) {
    Add(out, Finding::Kind::kProblem,
        what + " belongs to user " + std::to_string(facts.owner) +
            ", so the library refuses it; mend: have it removed (as root: rm "
            "-r " +
            f.path + ")");
    return;
  }
  // Any bit for group or others counts: 0750 & 077 leaves 050 and is a problem, 0700 leaves 0.
  if (f.kept_private && (facts.mode & 077) != 0) {
    Add(out, Finding::Kind::kProblem,
        what + " has mode " + Mode(facts.mode) +
            ": others may enter it or write in it; mend: chmod 700 " + f.path +
            " (the library does so itself when it next uses it, and "
            "removes what other users left in it)");
    wrong = true;
  }
  if (!facts.writable) {
    Add(out, Finding::Kind::kProblem,
        what + " is not writable for you; mend: chmod u+rwx " + f.path);
    wrong = true;
  }
  // Tested before the free bytes, because a file system may have plenty of those and still take no
  // new file. Only one of the two problems is reported.
  if (facts.space_known && facts.out_of_inodes) {
    Add(out, Finding::Kind::kProblem,
        what +
            ": its file system can hold no new file; mend: make room "
            "there");
    wrong = true;
  } else if (facts.space_known && facts.free_bytes < kLeastFreeBytes) {
    Add(out, Finding::Kind::kProblem,
        what + ": only " + Size(facts.free_bytes) +
            " free on its file system, and a write needs room for a second "
            "copy of a file (up to " +
            Size(kLeastFreeBytes) + "); mend: make room there");
    wrong = true;
  }
  // The ok line is only for a folder without any problem, so that one folder never gets both.
  if (wrong) return;
  std::string shown = what + ":";
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug
  // 105329) about a literal added to a temporary string.
  if (f.kept_private)
    shown.append(" yours, mode ").append(Mode(facts.mode)).append(",");
  if (facts.space_known) {
    shown.append(" ").append(Size(facts.free_bytes)).append(" free");
  } else {
    shown.append(" there");
  }
  Add(out, Finding::Kind::kOk, shown);
}

}  // namespace

int RunDoctor(const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError("doctor", "takes no arguments");
  std::vector<Finding> findings;
  // What lies in a folder found wrong is reached through it, so it is not
  // judged on its own: mending the folder above comes first.
  std::vector<std::string> wrong;
  // Relies on DoctorFolders listing a folder before those below it, as only folders already judged
  // can be in wrong.
  for (const DoctorFolder& f : DoctorFolders(&findings)) {
    bool below_wrong = false;
    for (const std::string& w : wrong) {
      below_wrong =
          below_wrong ||
          (f.path.size() > w.size() && f.path.compare(0, w.size(), w) == 0 &&
           f.path[w.size()] == platform::PathSeparator());
    }
    if (below_wrong) continue;
    // Marks where this folder's findings begin, so that problems from DoctorFolders or from
    // earlier folders are not laid to it.
    const size_t before = findings.size();
    CheckFolder(f, &findings);
    for (size_t i = before; i < findings.size(); ++i) {
      if (findings[i].kind == Finding::Kind::kProblem) wrong.push_back(f.path);
    }
  }
  CheckLimits(&findings);
  int problems = 0;
  for (const Finding& f : findings) {
    const char* label = "ok";
    if (f.kind == Finding::Kind::kNote) label = "note";
    if (f.kind == Finding::Kind::kProblem) {
      label = "problem";
      ++problems;
    }
    std::printf("%s: %s\n", label, f.text.c_str());
  }
  std::printf("problems: %d\n", problems);
  return problems == 0 ? kExitOk : kExitFailed;
}

}  // namespace zaridere::tool
