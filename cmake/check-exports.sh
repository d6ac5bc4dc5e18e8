#!/bin/sh
# Checks that the library exports exactly the five calls (and, for the DLL,
# at ordinals 1 to 5, by name).
set -eu
kind=$1 tool=$2 lib=$3
if [ "$kind" = win32 ]; then
  got=$("$tool" -p "$lib" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^\s*\[/{print $2, $3} t&&/^$/{t=0}')
  want="1 ov_sm_MemFree
2 ov_sm_tcp_create
3 ov_sm_tcp_delete
4 ov_sm_tcp_getdata
5 ov_sm_tcp_putdata"
  # objdump lists name-pointer entries as "[   i] +base[ ordinal] name" in
  # some versions and "[i] name" in others; normalise to "ordinal name".
  got=$("$tool" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/.*\[ *\([0-9]*\)\] \(ov_[A-Za-z_]*\).*/\1 \2/p')
else
  got=$("$tool" -D --defined-only "$lib" | awk '$2 ~ /^[TWDBVRi]$/ {print $3}' | sort)
  want="ov_sm_MemFree
ov_sm_tcp_create
ov_sm_tcp_delete
ov_sm_tcp_getdata
ov_sm_tcp_putdata"
fi
if [ "$got" != "$want" ]; then
  echo "exports differ; got:"; echo "$got"; echo "want:"; echo "$want"
  exit 1
fi
echo "exports: 1 passed, 0 failed"
