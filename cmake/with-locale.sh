#!/bin/sh
# Runs a command in a UTF-8 locale (LC_ALL and LANG): with-locale.sh LOCALE
# FOLDER COMMAND [ARG...]. Wine takes its ANSI code page from it. A locale the
# system lacks is compiled from glibc's sources into FOLDER first (no root
# needed) and found there through LOCPATH; one that cannot be had at all is
# named in ZARIDERE_LOCALE_MISSING, and the command still runs.
locale=$1
folder=$2
shift 2
wanted=$(echo "$locale" | tr 'A-Z' 'a-z' | sed 's/utf-8$/utf8/')
if ! locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qx "$wanted"; then
  if [ ! -d "$folder/$locale" ]; then
    mkdir -p "$folder"
    temp="$folder/.$locale.$$"
    # localedef answers 1 for mere warnings and still makes the locale.
    localedef -i "${locale%%.*}" -f UTF-8 "$temp" >/dev/null 2>&1
    if [ -f "$temp/LC_CTYPE" ]; then
      mv "$temp" "$folder/$locale" 2>/dev/null || rm -rf "$temp"
    else
      rm -rf "$temp"
    fi
  fi
  if [ -d "$folder/$locale" ]; then
    export LOCPATH="$folder"
  else
    export ZARIDERE_LOCALE_MISSING="$locale"
  fi
fi
export LC_ALL="$locale" LANG="$locale"
exec "$@"
