#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh demo   build the Linux library and tool (in build/demo), run
#                     the demo
#   ./build.sh test   install what is missing, build both targets, run every
#                     test: Linux, Linux under ASan+UBSan, the concurrency
#                     tests under TSan, Release builds with g++ and clang,
#                     the installed and packaged library, Windows under Wine,
#                     short fuzz runs
#   ./build.sh deps   only install what `test` needs (as root), so that a
#                     user who is not root can then run `test`
#   ./build.sh zip    build the Windows Release (in build/win-release) and
#                     make its zip, build/win-release/packages/
#                     zaridere-<version>-win32.zip
# Every phase prints one line as it starts ("== ...") and one as it ends.
# Each build folder belongs to one of these uses, and every configure names
# its options, so what ran before in the checkout changes nothing.
# ZARIDERE_JOBS limits the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=${ZARIDERE_JOBS:-$(nproc 2>/dev/null || echo 2)}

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
# What `test` needs beyond the demo's packages.
test_packages=(libbenchmark-dev libssl-dev libsqlite3-dev clang libclang-rt-14-dev python3 valgrind
               clang-format ninja-build dpkg-dev file unzip lintian man-db llvm lld)
# locales: glibc's locale sources, from which the code-page tests compile
# the locales that select Wine's ANSI code pages.
windows_packages=(wine wine32:i386 g++-mingw-w64-i686 locales)
# What `zip` needs: the cross compiler, and llvm-dlltool for Zaridere.lib.
zip_packages=(cmake make g++-mingw-w64-i686 llvm)

install_test_packages() {
  need_packages "${base_packages[@]}" "${test_packages[@]}"
  if ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    [ "$(id -u)" = 0 ] && dpkg --add-architecture i386
  fi
  need_packages "${windows_packages[@]}"
}

phase() { echo "== $*"; }

configure_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  phase "building $dir"
  cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  # One build; only the compilers' own words are shown, and its status is
  # the build's (pipefail), not the filter's.
  cmake --build "$dir" -j "$jobs" 2>&1 |
    { grep -vE '^\[|^-- |Scanning|Built target|Consolidate' || true; }
}

# The zip is made from a Release build of its own, stripped.
build_windows_release() {
  configure_build build/win-release -DZARIDERE_WERROR=ON -DZARIDERE_TESTS=OFF \
    -DZARIDERE_EXAMPLES=OFF -DZARIDERE_FUZZ=OFF -DCMAKE_BUILD_TYPE=Release \
    -DZARIDERE_SANITIZE= -DZARIDERE_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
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
  local t0=$SECONDS rc=0 log
  log="$root/$dir.ctest.log"
  phase "running $label (each test's line in $dir.ctest.log)"
  # A suite that runs no test has not passed.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@") \
    >"$log" 2>&1 || rc=$?
  # Shown: what did not pass (with its output), skips and the summary.
  grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Test project |^$' \
    "$log" || true
  echo "== $label took $((SECONDS - t0)) s"
  record "$label" $rc
}

case "${1:-}" in
  demo)
    need_packages "${base_packages[@]}"
    mkdir -p build
    configure_build build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARIDERE_TESTS=OFF -DZARIDERE_EXAMPLES=OFF -DZARIDERE_BENCH=OFF \
      -DZARIDERE_FUZZ=OFF -DZARIDERE_SANITIZE= -DZARIDERE_WERROR=OFF
    exec build/demo/bin/zaridere demo
    ;;
  zip)
    need_packages "${zip_packages[@]}"
    mkdir -p build
    build_windows_release
    rm -rf build/win-release/packages
    phase "making the zip"
    (cd build/win-release && cpack -G ZIP >../win-release.cpack.log 2>&1) ||
      { cat build/win-release.cpack.log; exit 1; }
    echo "== made $(ls build/win-release/packages/zaridere-*-win32.zip)"
    ;;
  deps)
    install_test_packages
    echo "== everything ./build.sh test needs is installed"
    ;;
  test)
    install_test_packages
    mkdir -p build
    start=$SECONDS
    # What of ours the system holds (local users and groups, packages),
    # compared at the end: the run leaves the system as it found it.
    system_state() {
      { getent passwd | cut -d: -f1 | sed 's/^/user /'
        getent group | cut -d: -f1 | sed 's/^/group /'
        dpkg-query -W -f '${Package} ${db:Status-Abbrev}\n' 2>/dev/null | sed 's/^/package /'
      } | grep zaridere | sort || true
    }
    system_before=$(system_state)

    # The code obeys the project's .clang-format. A checkout names its
    # files; a source tarball (git archive) has no history, and its files
    # are found, less the build's own folders.
    phase "checking the format"
    rc=0
    source_files() {
      if [ -e .git ] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files '*.cc' '*.h' '*.c' '*.cpp' '*.hpp'
      else
        find . \( -path ./build -o -path ./.git -o -path ./fuzz/corpus-run \) -prune -o \
          -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.cpp' \
          -o -name '*.hpp' \) -print | sed 's|^\./||' | sort
      fi
    }
    files=$(source_files)
    [ -n "$files" ] || rc=1
    printf '%s\n' "$files" | xargs clang-format --dry-run --Werror 2>&1 | head -n 20 || true
    printf '%s\n' "$files" | xargs clang-format --dry-run --Werror >/dev/null 2>&1 || rc=$?
    record "format" $rc

    # Every option of every suite is named here.
    common=(-DZARIDERE_WERROR=ON -DZARIDERE_TESTS=ON -DZARIDERE_EXAMPLES=ON
            -DZARIDERE_FUZZ=OFF)
    configure_build build/linux "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARIDERE_SANITIZE= -DZARIDERE_BENCH=ON
    # The reliability short run (label "reliability") is a suite of its
    # own, at the end.
    run_ctest linux build/linux -LE reliability

    configure_build build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARIDERE_SANITIZE=address,undefined -DZARIDERE_BENCH=OFF
    run_ctest "linux asan+ubsan" build/asan -LE reliability

    configure_build build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARIDERE_SANITIZE=thread -DZARIDERE_BENCH=OFF
    # ThreadSanitizer runs the tests that exercise threads and processes.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      run_ctest "linux tsan" build/tsan -LE reliability \
        -R '^(platform_posix|process|api|store|load)_tests\.'

    # Further Linux suites: one configure_build and run_ctest pair each,
    # here.

    # What a packager builds first: Release, with Debian's g++ and with
    # clang, warnings as errors. The g++ build is then installed into a
    # temporary prefix, the examples are built against it both ways, and
    # its Debian package is made and checked.
    t0=$SECONDS
    rc=0
    ( configure_build build/release-gcc "${common[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DZARIDERE_SANITIZE= -DZARIDERE_BENCH=OFF \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ ) || rc=$?
    record "release build, g++" $rc
    if [ $rc = 0 ]; then
      rc=0
      phase "checking the install and the Debian packages"
      cmake/check-packages.sh linux build/release-gcc || rc=$?
      record "install and Debian package" $rc
    fi
    rc=0
    ( configure_build build/release-clang "${common[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DZARIDERE_SANITIZE= -DZARIDERE_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ) || rc=$?
    record "release build, clang" $rc
    echo "== release builds and packages took $((SECONDS - t0)) s"

    t0=$SECONDS
    # The Windows suites run in a UTF-8 locale whatever the caller's (a new
    # user's login shell may set none): Wine takes its code pages from it.
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    configure_build build/win "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARIDERE_SANITIZE= -DZARIDERE_BENCH=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
    export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      phase "making the Wine prefix"
      wineboot -i >/dev/null 2>&1 || true
    fi
    # A resident wineserver keeps every later start fast. The first Wine
    # program starts Wine's own services, which keep its standard streams;
    # started here, they hold /dev/null and not a test's output pipe.
    wineserver -p 2>/dev/null || true
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    run_ctest "windows (wine)" build/win -LE reliability
    rc=0
    ( build_windows_release ) || rc=$?
    if [ $rc = 0 ]; then
      phase "checking the Windows zip"
      cmake/check-packages.sh win32 build/win-release || rc=$?
    fi
    record "windows zip" $rc
    wineserver -k 2>/dev/null || true
    echo "== windows build and tests took $((SECONDS - t0)) s"

    # ---- reliability: the short run (at most two minutes) ----------------
    # One ctest entry per target, labelled "reliability". Linux: load,
    # kills, stops, forks, faults, another user, allocation failures; Wine: a
    # load of six processes. The soak is the same program run longer:
    # build/linux/bin/reliability_tests --seconds N (docs/RELIABILITY.md).
    t0=$SECONDS
    phase "running the reliability short run"
    rc=0
    (cd build/linux && ctest --output-on-failure --no-tests=error -L reliability) ||
      rc=$?
    # As above: Wine's services, started first, hold /dev/null and not the
    # test's output pipe. The run's status is ctest's, not the cleanup's.
    (export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all
     timeout 20 wineserver -p 2>/dev/null || true
     timeout 60 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
     wine_rc=0
     (cd build/win && ctest --output-on-failure --no-tests=error -L reliability \
        </dev/null) || wine_rc=$?
     wineserver -k 2>/dev/null || true
     exit $wine_rc) || rc=$?
    echo "== reliability took $((SECONDS - t0)) s"
    record "reliability (short run)" $rc
    # ---- end of reliability --------------------------------------------

    if [ -x fuzz/run.sh ]; then
      # The fuzzers' own output goes to a log; only its summary is shown.
      phase "fuzzing (output in build/fuzz.log)"
      rc=0
      fuzz/run.sh "$root/build/fuzz" "${ZARIDERE_FUZZ_SECONDS:-15}" \
        >build/fuzz.log 2>&1 || rc=$?
      awk '/^== fuzz_/ {t = $2} /^stat::number_of_executed_units:/ {print "   " t ": " $2 " runs"}
           /^== all fuzz targets/ {print "   " substr($0, 4)}' build/fuzz.log
      if [ $rc != 0 ]; then
        echo "   the last lines of build/fuzz.log:"
        tail -n 30 build/fuzz.log | sed 's/^/   /'
      fi
      record "fuzz" $rc
    fi

    phase "checking that the system is as it was"
    rc=0
    system_after=$(system_state)
    if [ "$system_before" != "$system_after" ]; then
      diff <(printf '%s\n' "$system_before") <(printf '%s\n' "$system_after") |
        sed -n 's/^> \(..*\)/   left behind: \1/p; s/^< \(..*\)/   gone: \1/p' || true
      # The test command of another checkout, running on this machine at
      # the same time, makes and removes the same users and packages: what
      # changed may be its doing, and then it says nothing of this run.
      own_group=$(ps -o pgid= $$ | tr -d ' ')
      others=$(ps -eo pgid=,args= | awk -v g="$own_group" \
                 '$1 != g && $NF == "test" && $(NF - 1) ~ /build\.sh$/ {print $1}' |
               sort -u | tr '\n' ' ')
      if [ -n "$others" ]; then
        echo "   another test command runs on this machine (process groups $others): not counted"
      else
        rc=1
      fi
    fi
    record "system left as found" $rc

    echo "== all of it took $((SECONDS - start)) s"
    echo "suites: $passed passed, $failed failed"
    [ "$failed" = 0 ]
    ;;
  *)
    echo "usage: $0 demo | test | deps | zip" >&2
    exit 2
    ;;
esac
