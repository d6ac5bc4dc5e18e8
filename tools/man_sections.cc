// SPDX-License-Identifier: MIT
// The manual page's closing sections, which no help text has: the
// environment the library follows, its files, and where to read on. The
// page is only made on Linux, so they name the Linux places.
#include <cstdio>

#include "tools/tool.h"

namespace zaridere::tool {

namespace {

// Written in roff already: "\-" for a minus or hyphen in a name, "\fI" and
// "\fR" around file names, and no line starting with a dot but a request.
constexpr char kManSections[] =
    // Paths are not to be broken at a hyphen.
    ".nh\n"
    ".SH ENVIRONMENT\n"
    "A variable that holds a relative path is ignored, as the XDG rules "
    "say.\n"
    ".TP\n"
    ".B XDG_RUNTIME_DIR\n"
    "The base folder is \\fI$XDG_RUNTIME_DIR/vuvezored\\fR, with the session "
    "folder \\fITemp\\fR and the lock folder \\fIlocks\\fR in it, when the "
    "variable names a folder of the user's own that nobody else may "
    "write.\n"
    ".TP\n"
    ".B XDG_CACHE_HOME\n"
    "Otherwise the base folder is "
    "\\fI$XDG_CACHE_HOME/vuvezored\\-runtime\\fR (default "
    "\\fI~/.cache/vuvezored\\-runtime\\fR).\n"
    ".TP\n"
    ".B XDG_CONFIG_HOME\n"
    "The error report and the log settings are kept in "
    "\\fI$XDG_CONFIG_HOME/vuvezored/registry\\fR (default "
    "\\fI~/.config/vuvezored/registry\\fR).\n"
    ".TP\n"
    ".B XDG_STATE_HOME\n"
    "The default log file is \\fI$XDG_STATE_HOME/vuvezored/raver.log\\fR "
    "(default \\fI~/.local/state/vuvezored/raver.log\\fR).\n"
    ".TP\n"
    ".B HOME\n"
    "The defaults above lie below it; without it, below the home folder of "
    "the user's password entry.\n"
    ".TP\n"
    ".B ZARIDERE_DEBUG=1\n"
    "every call that fails writes one line with the path and the reason to "
    "standard error.\n"
    ".SH FILES\n"
    ".TP\n"
    ".I <base>/Temp\n"
    "The session folder: \\fI<host>.svr\\fR, a host's server file; "
    "\\fI<host>.svi\\fR, its session index; \\fI<id>.svc\\fR, a session "
    "file; \\fIholders.lck\\fR, the record of the sessions' live holders; "
    "\\fI.zaridere.lock\\fR, the lock of the files' writers.\n"
    ".TP\n"
    ".I <base>/locks\n"
    "The lock files of the named locks, each removed with its last "
    "holder.\n"
    ".TP\n"
    ".I $XDG_CONFIG_HOME/vuvezored/registry\n"
    "The error report and the log settings.\n"
    ".TP\n"
    ".I $XDG_STATE_HOME/vuvezored/raver.log\n"
    "The default log file, written while logging is on.\n"
    ".PP\n"
    "Which of them the library removes, and when a person may remove one, "
    "is in \\fIFILES.md\\fR of the documentation; \\fBzaridere clean\\fR "
    "removes what no live process holds.\n"
    ".SH \"SEE ALSO\"\n"
    "The C header \\fIzaridere/zaridere.h\\fR and the C++ header "
    "\\fIzaridere/session.hpp\\fR; the documents \\fIREADME.md\\fR, "
    "\\fIFILES.md\\fR, \\fIFORMATS.md\\fR, \\fITOOL.md\\fR, "
    "\\fIPLATFORMS.md\\fR and \\fIRELIABILITY.md\\fR of the documentation "
    "(on Debian below \\fI/usr/share/doc/\\fR; in the source, "
    "\\fIdocs/\\fR).\n";

}  // namespace

void PrintManPageSections() { std::fputs(kManSections, stdout); }

}  // namespace zaridere::tool
