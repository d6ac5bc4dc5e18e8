#!/bin/sh
# Builds the item benchmarks (RelWithDebInfo), runs them with their files on
# a tmpfs, and regenerates the item tables of bench/README.md.
#   bench/run.sh [BUILD_DIR]
# ZARIDERE_BENCH_DIR picks the folder for the files (default /dev/shm);
# ZARIDERE_BENCH_MIN_TIME the seconds per row (default 0.05). The Windows
# rows are made too when the mingw-w64 compiler and Wine are installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/bench}
min_time=${ZARIDERE_BENCH_MIN_TIME:-0.05}
jobs=8

cmake -S "$root" -B "$build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZARIDERE_BENCH=ON -DZARIDERE_TESTS=OFF >"$build.linux.configure.log" 2>&1 ||
  { cat "$build.linux.configure.log" >&2; exit 1; }
cmake --build "$build/linux" -j "$jobs" --target item_bench scale_bench >/dev/null

"$build/linux/bin/item_bench" --benchmark_min_time="$min_time" \
  --benchmark_out="$build/item_bench.json" --benchmark_out_format=json
# Many hosts, many processes (bench/README.md, "Scale").
"$build/linux/bin/scale_bench" \
  --benchmark_out="$build/scale_bench.json" --benchmark_out_format=json

windows=""
if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  cmake -S "$root" -B "$build/win" -DZARIDERE_BENCH=ON -DZARIDERE_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    >"$build.win.configure.log" 2>&1 ||
    { cat "$build.win.configure.log" >&2; exit 1; }
  cmake --build "$build/win" -j "$jobs" --target win32_item_timing >/dev/null
  export WINEPREFIX="$build/win/wineprefix" WINEDEBUG=-all
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  wine "$build/win/bin/win32_item_timing.exe" 9 | tee "$build/win32_item_timing.md"
  windows="$build/win32_item_timing.md"
fi

python3 "$here/tables.py" "$build/item_bench.json" "$here/README.md" $windows
echo "== bench/README.md: item tables regenerated"
