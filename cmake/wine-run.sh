#!/bin/sh
# Runs a Windows program under 32-bit Wine in the prefix of the build that
# runs it (WINEPREFIX, set by the test setup), quietly.
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
export WINEPREFIX
export WINEDEBUG=-all
exec wine "$@"
