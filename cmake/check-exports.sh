#!/bin/sh
# Checks that the library exports exactly the five calls (and, for the DLL,
# at ordinals 1 to 5, by name).
set -eu
kind=$1 tool=$2 lib=$3
if [ "$kind" = win32 ]; then
  dump=$("$tool" -p "$lib")
  # The name table lists each name with its index into the address table;
  # the ordinal is that index plus the ordinal base.
  base=$(printf '%s\n' "$dump" | sed -n 's/.*Ordinal Base \([0-9]*\).*/\1/p')
  count=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*0*\([0-9]*\)$/\1/p' | head -n 1)
  got=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/.*\[ *\([0-9]*\)\] \([A-Za-z_][A-Za-z0-9_@]*\).*/\1 \2/p' |
        awk -v b="$base" '{print $1 + b, $2}')
  # No mingw runtime DLL may be needed at run time.
  deps=$(printf '%s\n' "$dump" | sed -n 's/.*DLL Name: //p')
  if printf '%s\n' "$deps" | grep -qiE 'libstdc|libgcc|libwinpthread|mingw'; then
    echo "depends on a mingw runtime DLL:"; echo "$deps"; exit 1
  fi
  [ "$count" = 5 ] || { echo "address table holds $count entries, not 5"; exit 1; }
  want="1 ov_sm_MemFree
2 ov_sm_tcp_create
3 ov_sm_tcp_delete
4 ov_sm_tcp_getdata
5 ov_sm_tcp_putdata"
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
