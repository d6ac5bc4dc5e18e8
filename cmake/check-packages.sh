#!/usr/bin/env bash
# Checks what a user of the packages gets.
#   check-packages.sh linux BUILD_DIR   install into a temporary prefix, build
#                                       the examples against it with CMake
#                                       and with pkg-config, run them; make
#                                       the Debian package and check it
#   check-packages.sh win32 BUILD_DIR   make the Windows zip, check that it
#                                       holds the DLL, its import library,
#                                       .def file, headers and tool, and link
#                                       and run the C example against it
set -euo pipefail
kind=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(zaridere VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

# Runs an example built from examples/ in a world of its own; both sides
# must report what the other stored.
run_example() {  # program, runner...
  local program=$1 out
  shift
  mkdir -p "$work/world/run" "$work/world/config" "$work/world/state"
  out=$(XDG_RUNTIME_DIR="$work/world/run" XDG_CONFIG_HOME="$work/world/config" \
        XDG_STATE_HOME="$work/world/state" "$@" "$program" 2>&1) ||
    fail "$program failed: $out"
  printf '%s\n' "$out" | grep -q '^reader got greeting: hello from the writer' ||
    fail "$program: the reader did not get the greeting: $out"
  printf '%s\n' "$out" | grep -q '^writer got reply: hello back' ||
    fail "$program: the writer did not get the reply: $out"
  echo "   $(basename "$program"): ok"
}

if [ "$kind" = linux ]; then
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  libdir=$(dirname "$(find "$prefix" -name 'libzaridere.so.0' | head -n 1)")
  [ -n "$libdir" ] || fail "no libzaridere.so.0 installed"
  for f in include/zaridere/zaridere.h include/zaridere/session.hpp bin/zaridere; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  for f in libzaridere.so libzaridere.so.$version pkgconfig/zaridere.pc \
           cmake/Zaridere/ZaridereConfig.cmake cmake/Zaridere/ZaridereTargets.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: ${libdir#$prefix/}/$f"
  done
  soname=$(readelf -d "$libdir/libzaridere.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = libzaridere.so.0 ] || fail "SONAME is '$soname'"
  got=$("$prefix/bin/zaridere" --version)
  [ "$got" = "zaridere $version" ] || fail "zaridere --version says '$got'"
  # The installed tool runs on the installed library, not the build's.
  readelf -d "$prefix/bin/zaridere" | grep -q 'NEEDED.*libzaridere.so.0' ||
    fail "the tool does not link the shared library"
  echo "   installed into a temporary prefix: ok"

  cmake -S "$root/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "examples: CMake configure failed"; }
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "examples: CMake build failed"; }
  echo "   examples built with find_package(Zaridere):"
  run_example "$work/cmake/share_c"
  run_example "$work/cmake/share_cpp"

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion zaridere)" = "$version" ] ||
    fail "pkg-config gives another version"
  mkdir -p "$work/pc"
  # shellcheck disable=SC2046
  cc -Wall -o "$work/pc/share_c" "$root/examples/share.c" \
    $(pkg-config --cflags --libs zaridere) -Wl,-rpath,"$libdir"
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -o "$work/pc/share_cpp" "$root/examples/share.cpp" \
    $(pkg-config --cflags --libs zaridere) -Wl,-rpath,"$libdir"
  echo "   examples built with pkg-config:"
  run_example "$work/pc/share_c"
  run_example "$work/pc/share_cpp"

  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$(ls "$build"/packages/zaridere_"$version"_*.deb)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/lib/libzaridere.so.0 ./usr/include/zaridere/session.hpp \
           ./usr/bin/zaridere ./usr/lib/pkgconfig/zaridere.pc \
           ./usr/lib/cmake/Zaridere/ZaridereConfig.cmake; do
    printf '%s\n' "$contents" | grep -qxF "$f" || fail "$deb lacks $f"
  done
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "$deb names no dependencies"
  echo "   $(basename "$deb"): ok"
else
  rm -rf "$build/packages"
  (cd "$build" && cpack -G ZIP >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  zip=$(ls "$build"/packages/zaridere-"$version"-win32.zip)
  unzip -q "$zip" -d "$work/unzip"
  top=$work/unzip/zaridere-$version-win32
  for f in bin/Zaridere.dll bin/zaridere.exe lib/Zaridere.lib lib/Zaridere.def \
           include/zaridere/zaridere.h include/zaridere/session.hpp; do
    [ -e "$top/$f" ] || fail "$(basename "$zip") lacks $f"
  done
  # What a Windows user does: compile against the headers, link the import
  # library, put the DLL beside the program.
  # Wine's services, started by the first Wine program, keep its standard
  # streams: they must not be the pipes read below.
  "$root/cmake/wine-run.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  mkdir -p "$work/app"
  i686-w64-mingw32-gcc -Wall -o "$work/app/share_c.exe" "$root/examples/share.c" \
    -I"$top/include" "$top/lib/Zaridere.lib"
  i686-w64-mingw32-g++-posix -std=c++17 -Wall -static -o "$work/app/share_cpp.exe" \
    "$root/examples/share.cpp" -I"$top/include" "$top/lib/Zaridere.lib"
  cp "$top/bin/Zaridere.dll" "$work/app/"
  echo "   $(basename "$zip") holds what a Windows program links against:"
  run_example "$work/app/share_c.exe" "$root/cmake/wine-run.sh"
  run_example "$work/app/share_cpp.exe" "$root/cmake/wine-run.sh"
  got=$("$root/cmake/wine-run.sh" "$top/bin/zaridere.exe" --version | tr -d '\r')
  [ "$got" = "zaridere $version" ] || fail "zaridere.exe --version says '$got'"
fi
echo "packages ($kind): ok"
