// SPDX-License-Identifier: MIT
// zaridere log: switches the library's log on or off in the registry.
#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"
#include "report/report_error.h"
#include "tools/tool.h"

namespace zaridere::tool {

// Writes the library's log settings to the report key and then prints them. RunLog checks the
// arguments completely before it opens the key, so a refused command changes nothing. It then
// writes the file, if one was given, and the flag, closes the key and leaves the printing and the
// exit code to RunReport.
const char kLogHelp[] =
    "Usage: zaridere log on|off [FILE]\n"
    "\n"
    "Sets LOG_FLAG in the error report key to \"t\" (on) or \"f\" (off), so\n"
    "that every report the library makes from then on is, or is no longer,\n"
    "appended as a line to the log file. With FILE, LOG_FILE is set to it\n"
    "as well; FILE must be an absolute path (every process of the user\n"
    "writes there, from whatever folder it runs in) of at most 512\n"
    "characters. Without FILE, LOG_FILE is left as it is.\n"
    "\n"
    "Prints the settings as they are now stored, as 'zaridere report'\n"
    "shows them. Exits 0, or 1 when the key cannot be opened or written.\n"
    "\n";

namespace {

// On Windows "C:\x", "C:/x" and paths starting with two backslashes pass, while "C:x" fails
// because it depends on the drive's current folder. Elsewhere the path must start with a slash.
bool IsAbsolute(const std::string& path) {
#if defined(_WIN32)
  return (path.size() > 2 && path[1] == ':' &&
          (path[2] == '\\' || path[2] == '/')) ||
         path.rfind("\\\\", 0) == 0;
#else
  return !path.empty() && path[0] == '/';
#endif
}

}  // namespace

int RunLog(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    return UsageError("log", "needs on or off, and at most a FILE");
  }
  if (args[0] != "on" && args[0] != "off") {
    return UsageError("log", "needs on or off, not " + args[0]);
  }
  if (args.size() == 2) {
    if (!IsAbsolute(args[1])) {
      return UsageError("log",
                        "the log file must be an absolute path: " + args[1]);
    }
    if (args[1].size() > kLogFileLimit) {
      return UsageError("log", "the log file's path is longer than 512");
    }
  }
  ReportKey key;
  if (!OpenToolReportKey("log", &key)) return kExitFailed;
  // Zero means success, so without a FILE the flag is written straight away.
  uint32_t r = 0;
  // The file first: logging then starts with the file asked for.
  if (args.size() == 2) r = WriteStringValue(&key, "LOG_FILE", args[1].c_str());
  // If writing the file failed, the flag keeps its old value, and logging isn't switched on
  // towards a file that wasn't asked for.
  if (r == 0)
    r = WriteStringValue(&key, "LOG_FLAG", args[0] == "on" ? "t" : "f");
  // The key is closed on success and failure alike, and before RunReport runs.
  CloseReportKey(&key);
  if (r != 0) {
    std::fprintf(stderr, "zaridere: log: cannot write the key (error %u)\n",
                 static_cast<unsigned>(r));
    return kExitFailed;
  }
  return RunReport({});
}

}  // namespace zaridere::tool
