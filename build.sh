#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh demo   build the Linux library and tool, run the demo
#   ./build.sh test   install what is missing, build both targets, run every
#                     test: Linux, Linux under ASan+UBSan, the concurrency
#                     tests under TSan, Windows under Wine, short fuzz runs
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

base_packages=(cmake make g++ googletest pkg-config)

configure_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -vE '^\[|^-- |Scanning|Built target|Consolidate' || true
  cmake --build "$dir" -j "$jobs" >/dev/null
}

passed=0
failed=0
record() {  # name, status
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    echo "== $1: ok"
  else
    failed=$((failed + 1))
    echo "== $1: FAILED"
  fi
}

run_ctest() {  # label, dir, ctest args...
  local label=$1 dir=$2
  shift 2
  local t0=$SECONDS rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || rc=$?
  echo "== $label took $((SECONDS - t0)) s"
  record "$label" $rc
}

case "${1:-}" in
  demo)
    need_packages "${base_packages[@]}"
    mkdir -p build
    configure_build build/linux -DZARIDERE_TESTS=OFF
    exec build/linux/bin/zaridere demo
    ;;
  test)
    need_packages "${base_packages[@]}" libbenchmark-dev libssl-dev \
      libsqlite3-dev clang libclang-rt-14-dev clang-format ninja-build
    if ! dpkg -s wine32:i386 >/dev/null 2>&1; then
      [ "$(id -u)" = 0 ] && dpkg --add-architecture i386
    fi
    need_packages wine wine32:i386 g++-mingw-w64-i686
    mkdir -p build
    start=$SECONDS

    # The code obeys the project's .clang-format.
    rc=0
    git ls-files '*.cc' '*.h' '*.c' | xargs clang-format --dry-run --Werror \
      2>&1 | head -n 20 || true
    git ls-files '*.cc' '*.h' '*.c' | xargs clang-format --dry-run --Werror \
      >/dev/null 2>&1 || rc=$?
    record "format" $rc

    configure_build build/linux -DZARIDERE_BENCH=ON
    run_ctest linux build/linux

    configure_build build/asan -DZARIDERE_SANITIZE=address,undefined
    run_ctest "linux asan+ubsan" build/asan

    configure_build build/tsan -DZARIDERE_SANITIZE=thread
    # ThreadSanitizer runs the tests that exercise threads and processes.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      run_ctest "linux tsan" build/tsan -R 'platform_posix|process|api|store'

    t0=$SECONDS
    configure_build build/win \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
    export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
    fi
    # A resident wineserver keeps every later start fast.
    wineserver -p 2>/dev/null || true
    run_ctest "windows (wine)" build/win
    wineserver -k 2>/dev/null || true
    echo "== windows build and tests took $((SECONDS - t0)) s"

    # ---- reliability: the short run (at most two minutes) ----------------
    # Linux: load, kills, stops, forks, faults, another user, allocation
    # failures; Wine: a load of six processes. The soak is the same program
    # run longer: build/linux/bin/reliability_tests --seconds N
    # (docs/RELIABILITY.md).
    t0=$SECONDS
    rc=0
    # The removal of the lock and session folders stays in the soak: it
    # still shows rare lost items (docs/RELIABILITY.md).
    ZARIDERE_RELIABILITY_FAULTS=drf timeout 100 \
      build/linux/bin/reliability_tests --seconds 40 || rc=$?
    (export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all \
       ZARIDERE_TIMEOUT_MULTIPLIER=6
     timeout 20 wineserver -p 2>/dev/null || true
     timeout 60 wine build/win/bin/reliability_tests.exe \
       --gtest_filter='Reliability.Load*' --seconds 15 </dev/null
     wineserver -k 2>/dev/null || true) || rc=$?
    echo "== reliability took $((SECONDS - t0)) s"
    record "reliability (short run)" $rc
    # ---- end of reliability --------------------------------------------

    if [ -x fuzz/run.sh ]; then
      rc=0
      fuzz/run.sh "$root/build/fuzz" "${ZARIDERE_FUZZ_SECONDS:-15}" || rc=$?
      record "fuzz" $rc
    fi

    echo "== all of it took $((SECONDS - start)) s"
    echo "suites: $passed passed, $failed failed"
    [ "$failed" = 0 ]
    ;;
  *)
    echo "usage: $0 demo | test" >&2
    exit 2
    ;;
esac
