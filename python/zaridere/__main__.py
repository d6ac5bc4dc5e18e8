# SPDX-License-Identifier: MIT
"""python3 -m zaridere [ARGS]: runs `zaridere inspect [ARGS]` of the
installed tool, which lists and checks the session files; this module has
no reader of its own, so the two can never disagree. The tool is the one of
the Windows zip this package came in (bin/zaridere.exe), else the first
`zaridere` on PATH."""

import os
import shutil
import subprocess
import sys


def tool_path():
    if sys.platform == "win32":
        here = os.path.dirname(os.path.abspath(__file__))
        beside = os.path.join(os.path.dirname(os.path.dirname(here)), "bin",
                              "zaridere.exe")
        if os.path.isfile(beside):
            return beside
    return shutil.which("zaridere")


def main(args):
    tool = tool_path()
    if tool is None:
        sys.stderr.write(
            "python3 -m zaridere: no zaridere tool on PATH; it runs the "
            "tool's inspect command (on Debian the tool is in the package "
            "zaridere-tools)\n")
        return 1
    command = [tool, "inspect"] + args
    if os.name == "posix":
        # The tool takes this process's place: its exit status, signals
        # and streams are the caller's.
        os.execv(tool, command)
    try:
        return subprocess.call(command)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
