// zaridere inspect: the session directory, file by file, with its damage.
#include <cstdio>
#include <string>

#include "tools/session_view.h"
#include "tools/tool.h"

namespace zaridere::tool {

const char kInspectHelp[] =
    "Usage: zaridere inspect [--host H]\n"
    "\n"
    "Lists the session directory: every host (its server file), each service\n"
    "with its session id and session file, the session's link count, and\n"
    "every item with its stored size (characters of base64 text) and its\n"
    "decoded size (bytes a get delivers). With --host only that host's files\n"
    "are read.\n"
    "\n"
    "Anything inconsistent is printed as a line 'problem: ...' under what it\n"
    "concerns: a length key that does not match its text, a text that does\n"
    "not decode or unpack, a missing link count, a server entry naming a\n"
    "missing session file, a session file no server entry names (orphan).\n"
    "The last line is 'problems: N'. Names the library maps to safe file\n"
    "names and keys (%xx) are shown as stored, with the plain name beside.\n"
    "\n"
    "Exits 0 when nothing is inconsistent, 3 when something is, and 1 when\n"
    "the directory cannot be read or the host has no server file.\n"
    "\n";

namespace {

void PrintNotes(const std::vector<std::string>& lines, const char* label,
                const char* indent) {
  for (const std::string& l : lines) {
    std::printf("%s%s: %s\n", indent, label, l.c_str());
  }
}

void PrintSection(const SectionView& s, const char* indent) {
  std::string inner = std::string(indent) + "  ";
  if (s.has_linkcount)
    std::printf("%slinkcount %s\n", indent, s.linkcount.c_str());
  PrintNotes(s.problems, "problem", indent);
  if (s.items.empty()) std::printf("%sno items\n", indent);
  for (const ItemView& item : s.items) {
    std::printf("%sitem %s: stored %zu", indent, ShownName(item.key).c_str(),
                item.stored);
    if (item.decoded) std::printf(", decoded %d", item.decoded_size);
    std::printf("\n");
    PrintNotes(item.problems, "problem", inner.c_str());
    PrintNotes(item.notes, "note", inner.c_str());
  }
}

void PrintHost(const HostView& host) {
  std::printf("host %s (%s)\n", ShownName(host.host).c_str(),
              host.file_name.c_str());
  PrintNotes(host.problems, "problem", "  ");
  if (host.has_server_section && host.services.empty()) {
    std::printf("  no services\n");
  }
  for (const ServiceView& s : host.services) {
    std::printf("  service %s: ", ShownName(s.service).c_str());
    if (s.session_file.empty() && s.problems.empty()) {
      std::printf("no session (%s)\n", s.id.c_str());
    } else if (s.session_file.empty()) {
      std::printf("session %s\n", s.id.c_str());
    } else {
      std::printf("session %s (%s)\n", s.id.c_str(), s.session_file.c_str());
    }
    PrintNotes(s.problems, "problem", "    ");
    if (s.has_section) PrintSection(s.section, "    ");
  }
}

}  // namespace

int RunInspect(const std::vector<std::string>& args) {
  Options options("inspect", {"--host"});
  if (!options.Parse(args)) return kExitUsage;
  std::string directory = SessionDirectory();
  std::string only;
  if (options.Has("--host")) only = ServerFileName(options.Get("--host"));
  DirectoryView view = ViewDirectory(directory, only);
  std::printf("session directory %s\n",
              directory.empty() ? "(none)" : directory.c_str());
  if (!view.readable) {
    std::fprintf(stderr, "zaridere: inspect: cannot read the directory\n");
    return kExitFailed;
  }
  if (!only.empty() && view.hosts.empty()) {
    std::printf("no server file %s\n", only.c_str());
    std::fprintf(stderr, "zaridere: inspect: no server file %s\n",
                 only.c_str());
    return kExitFailed;
  }
  if (view.hosts.empty() && view.orphans.empty()) std::printf("no hosts\n");
  for (const HostView& host : view.hosts) PrintHost(host);
  for (const OrphanView& orphan : view.orphans) {
    std::printf("session file %s\n", orphan.file_name.c_str());
    std::printf("  problem: orphan: no server entry names it\n");
    for (const SectionView& s : orphan.sections) {
      std::printf("  service %s\n", ShownName(s.name).c_str());
      PrintSection(s, "    ");
    }
  }
  PrintNotes(view.problems, "problem", "");
  if (!view.others.empty()) {
    std::printf("other entries:");
    for (const std::string& o : view.others) std::printf(" %s", o.c_str());
    std::printf("\n");
  }
  int problems = CountProblems(view);
  std::printf("problems: %d\n", problems);
  return problems == 0 ? kExitOk : kExitProblems;
}

}  // namespace zaridere::tool
