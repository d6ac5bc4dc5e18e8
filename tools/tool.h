// SPDX-License-Identifier: MIT
// The zaridere command-line tool: one entry point per command.
#ifndef ZARIDERE_TOOLS_TOOL_H_
#define ZARIDERE_TOOLS_TOOL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zaridere {
struct ReportKey;
}  // namespace zaridere

namespace zaridere::tool {

// Exit codes, the same for every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitProblems = 3;

// The exit code text every help page ends with.
extern const char kExitCodeHelp[];

// "ok 0", "SM_BAD_ARGUMENT 3", "SM_NOT_CONNECTED 6", "SM_NO_DATA 2507", or
// "SM_UNKNOWN <code>".
std::string StatusLine(uint32_t status);

// Options of the form "--name VALUE" or "--name=VALUE", and flags that take
// no value ("--name"); anything else is a usage error, reported on standard
// error under the command's name.
class Options {
 public:
  Options(const char* command, std::vector<std::string> allowed,
          std::vector<std::string> flags = {})
      : command_(command),
        allowed_(std::move(allowed)),
        flags_(std::move(flags)) {}
  // False after reporting a usage error.
  bool Parse(const std::vector<std::string>& args);
  bool Has(const std::string& name) const;
  std::string Get(const std::string& name) const;

 private:
  const char* command_;
  std::vector<std::string> allowed_;
  std::vector<std::string> flags_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// Writes the usage error and the hint to standard error; answers kExitUsage.
int UsageError(const char* command, const std::string& message);

// True when the arguments ask for help ("--help" or "-h" anywhere).
bool WantsHelp(const std::vector<std::string>& args);

// Opens the error report's key for `command` (report, log); false, with
// the reason on standard error, when it cannot be opened. `key` points to
// a ReportKey of report/report_error.h.
bool OpenToolReportKey(const char* command, ReportKey* key);

int RunShell(const std::vector<std::string>& args);
int RunInspect(const std::vector<std::string>& args);
int RunReport(const std::vector<std::string>& args);
int RunLog(const std::vector<std::string>& args);
int RunClean(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunDoctor(const std::vector<std::string>& args);
// The hidden command the demo starts its two processes with.
int RunDemoPeer(const std::vector<std::string>& args);

extern const char kShellHelp[];
extern const char kInspectHelp[];
extern const char kReportHelp[];
extern const char kLogHelp[];
extern const char kCleanHelp[];
extern const char kDemoHelp[];
extern const char kDoctorHelp[];

// Prints the manual page's ENVIRONMENT, FILES and SEE ALSO sections.
void PrintManPageSections();

// The name of the hidden demo process command.
inline constexpr char kDemoPeerCommand[] = "_demo-peer";
// The hidden command the build makes the manual page with.
inline constexpr char kManPageCommand[] = "_man";

}  // namespace zaridere::tool

#endif  // ZARIDERE_TOOLS_TOOL_H_
