// SPDX-License-Identifier: MIT
// zaridere: use, examine and demonstrate the sessions of this user.
#include "zaridere/zaridere.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/os.h"
#include "tools/tool.h"
#include "zaridere/version.h"

namespace zaridere::tool {

// Turns the command line into one command run and an exit code: main gathers the arguments,
// Dispatch picks a command by the first of them, and its result is what the process ends with.
// Help, version and manual page are answered here from fixed texts, while the real work goes to
// one Run function per command. Options serves those commands by storing name and value pairs, so
// Parse has to succeed before Has and Get mean anything. UsageError prints the complaint and
// answers kExitUsage, so a caller can return its result directly.
const char kExitCodeHelp[] =
    "Exit codes:\n"
    "  0  the command did its work\n"
    "  1  it ran, but something failed (see the command's help)\n"
    "  2  the command line was not understood\n"
    "  3  inspect found inconsistencies\n";

namespace {

constexpr char kToolHelp[] =
    "Usage: zaridere COMMAND [OPTIONS]\n"
    "\n"
    "Shares named byte items between the processes of this user, in sessions\n"
    "named by a host and a service, and lets you look inside them.\n"
    "\n"
    "Commands:\n"
    "  shell [--host H] [--service S]  hold one bound handle and run the\n"
    "                                  commands read from standard input\n"
    "  inspect [--host H] [--contents] list the session directory: hosts,\n"
    "                                  services, link counts and their live\n"
    "                                  holders, items, damage\n"
    "  report                          show the error report values and the\n"
    "                                  log settings, and where they are kept\n"
    "  log on|off [FILE]               switch the library's log on or off\n"
    "  clean [--unknown] [--dry-run]   remove the files of sessions whose\n"
    "                                  holders are gone and of hosts left\n"
    "                                  with no session\n"
    "  demo                            two processes share items in one\n"
    "                                  session, then let go\n"
    "  doctor                          check the folders and limits the\n"
    "                                  library needs, and tell how to mend\n"
    "                                  what is wrong\n"
    "  help [COMMAND]                  this text, or a command's own\n"
    "  --version                       print the version\n"
    "\n"
    "Only shell and demo bind handles; inspect, report and log only read\n"
    "the files, or write the log settings, clean removes only what no\n"
    "live process holds, and doctor only looks.\n"
    "\n"
    "Run 'zaridere COMMAND --help' for the details of a command.\n"
    "\n";

// Appends the exit codes here, so the help texts themselves must not repeat them.
void PrintHelp(const char* text) {
  std::fputs(text, stdout);
  std::fputs(kExitCodeHelp, stdout);
}

const char* CommandHelp(const std::string& command) {
  if (command == "shell") return kShellHelp;
  if (command == "inspect") return kInspectHelp;
  if (command == "report") return kReportHelp;
  if (command == "log") return kLogHelp;
  if (command == "clean") return kCleanHelp;
  if (command == "demo") return kDemoHelp;
  if (command == "doctor") return kDoctorHelp;
  return nullptr;
}

// Text for the body of a roff page: backslashes and minus signs escaped,
// and no line may start with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A leading dot or quote would be read as a roff request. The zero-width \& in front prevents
    // that, so a line ".x-y" comes out as "\&.x\-y".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    // Starts out true and is set again after each newline, so the first line is guarded like the
    // later ones.
    line_start = c == '\n';
  }
  return out;
}

// The .nf and .fi pair keeps the line breaks and columns of the help text. The text must end in a
// newline, or .fi would not start a line and would be printed as text.
void PrintVerbatim(const char* text) {
  std::printf(".PP\n.nf\n%s.fi\n", Roff(text).c_str());
}

// The manual page: the same texts that --help prints, one section for the
// tool and one per command.
void PrintManPage() {
  std::printf(".TH ZARIDERE 1 \"\" \"zaridere %s\" \"User Commands\"\n",
              ZARIDERE_VERSION);
  std::printf(
      ".SH NAME\nzaridere \\- share, inspect and debug the sessions "
      "of this user\n");
  std::printf(".SH SYNOPSIS\n.B zaridere\n.I COMMAND\n[\\fIOPTIONS\\fR]\n");
  std::printf(".SH DESCRIPTION\n");
  PrintVerbatim(kToolHelp);
  const char* const commands[] = {"shell", "inspect", "report", "log",
                                  "clean", "demo",    "doctor"};
  for (const char* c : commands) {
    // Headings in upper case, as manual pages write them.
    std::string heading = c;
    for (char& h : heading) h = static_cast<char>(h - 'a' + 'A');
    std::printf(".SH \"ZARIDERE %s\"\n", heading.c_str());
    PrintVerbatim(CommandHelp(c));
  }
  std::printf(".SH \"EXIT STATUS\"\n");
  PrintVerbatim(kExitCodeHelp);
  PrintManPageSections();
}

int Dispatch(const std::vector<std::string>& all) {
  if (all.empty()) {
    std::fputs(kToolHelp, stderr);
    return kExitUsage;
  }
  const std::string& command = all[0];
  std::vector<std::string> args(all.begin() + 1, all.end());
  if (command == "--version" || command == "version") {
    // Its usage is in the tool's own help, which its usage error points to.
    if (WantsHelp(args)) {
      PrintHelp(kToolHelp);
      return kExitOk;
    }
    if (!args.empty()) return UsageError("version", "takes no arguments");
    std::printf("zaridere %s\n", ZARIDERE_VERSION);
    return kExitOk;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    if (args.empty()) {
      PrintHelp(kToolHelp);
      return kExitOk;
    }
    if (args.size() > 1) return UsageError("help", "takes one COMMAND");
    // "help --help" and "help help" ask about help itself.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      PrintHelp(kToolHelp);
      return kExitOk;
    }
    const char* help = CommandHelp(args[0]);
    if (help == nullptr) {
      return UsageError("help", "no such command: " + args[0]);
    }
    PrintHelp(help);
    return kExitOk;
  }
  if (command == kDemoPeerCommand) return RunDemoPeer(args);
  if (command == kManPageCommand) {
    PrintManPage();
    return kExitOk;
  }
  const char* help = CommandHelp(command);
  if (help == nullptr) {
    std::fprintf(stderr, "zaridere: no such command: %s\n", command.c_str());
    std::fputs("Run 'zaridere --help' for the commands.\n", stderr);
    return kExitUsage;
  }
  if (WantsHelp(args)) {
    PrintHelp(help);
    return kExitOk;
  }
  if (command == "shell") return RunShell(args);
  if (command == "inspect") return RunInspect(args);
  if (command == "report") return RunReport(args);
  if (command == "log") return RunLog(args);
  if (command == "clean") return RunClean(args);
  if (command == "doctor") return RunDoctor(args);
  return RunDemo(args);
}

}  // namespace

std::string StatusLine(uint32_t status) {
  switch (status) {
    case SM_OK:
      return "ok 0";
    case SM_BAD_ARGUMENT:
      return "SM_BAD_ARGUMENT 3";
    case SM_NOT_CONNECTED:
      return "SM_NOT_CONNECTED 6";
    case SM_NO_DATA:
      return "SM_NO_DATA 2507";
    default:
      return "SM_UNKNOWN " + std::to_string(status);
  }
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "zaridere: %s: %s\n", command, message.c_str());
  std::fprintf(stderr, "Run 'zaridere %s --help' for its usage.\n", command);
  return kExitUsage;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Collects into values_ without clearing it first, so a second call on the same object would count
// earlier options as given twice. After a failure the options before the bad one remain stored.
bool Options::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a;
    std::string value;
    bool inline_value = false;
    size_t eq = a.find('=');
    // Splits at the first '=' only, so "--host=a=b" gives the name "--host" and the value "a=b".
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    bool flag = false;
    // Compares the whole argument, not the split name. A flag written as "--flag=x" therefore does
    // not match here and ends as an unknown option, unless allowed_ lists it too.
    for (const auto& f : flags_) flag = flag || f == a;
    if (flag) {
      if (Has(a)) {
        UsageError(command_, a + " given twice");
        return false;
      }
      values_.emplace_back(a, "");
      continue;
    }
    bool known = false;
    for (const auto& allowed : allowed_) known = known || allowed == name;
    if (!known) {
      // A leading '-' only selects the wording; both cases fail.
      UsageError(command_, a.rfind("-", 0) == 0 ? "unknown option " + a
                                                : "unexpected argument " + a);
      return false;
    }
    // Tests inline_value rather than an empty value, so "--host=" stores an empty string and does
    // not swallow the next argument.
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        UsageError(command_, name + " needs a value");
        return false;
      }
      // The next argument is taken whatever it looks like, so "--host --service" makes "--service"
      // the value. The increment keeps the loop from parsing it again.
      value = args[++i];
    }
    if (Has(name)) {
      UsageError(command_, name + " given twice");
      return false;
    }
    values_.emplace_back(name, value);
  }
  return true;
}

bool Options::Has(const std::string& name) const {
  for (const auto& v : values_) {
    if (v.first == name) return true;
  }
  return false;
}

// An absent option, a flag and an empty value all give "", so Has is needed to tell them apart.
std::string Options::Get(const std::string& name) const {
  for (const auto& v : values_) {
    if (v.first == name) return v.second;
  }
  return "";
}

}  // namespace zaridere::tool

int main(int argc, char** argv) {
  zaridere::tool::UseBinaryStdio();
#if defined(SIGPIPE)
  // A reader that goes away (a closed pipe) must not end the tool before it
  // gives its links back; writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The shared library's unload, when this process ends, gives back the
  // links of bindings still open.
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = zaridere::tool::Dispatch(args);
  std::fflush(stdout);
  return rc;
}
