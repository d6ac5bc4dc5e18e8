#!/usr/bin/env bash
# Checks what a user of the packages gets.
#   check-packages.sh linux BUILD_DIR   install into a temporary prefix, build
#                                       the examples against it with CMake
#                                       and with pkg-config, run them and the
#                                       Python module, render the manual
#                                       page; take Zaridere into a parent
#                                       project as a subproject and find
#                                       nothing of ours in its install and
#                                       packages; make the four Debian
#                                       packages, check their contents, make
#                                       them again in a second build and
#                                       compare the bytes, run lintian;
#                                       install and remove them in a dpkg
#                                       root of their own; then, as root and
#                                       when none of them is installed,
#                                       install them into the system with
#                                       dpkg, build and run the examples and
#                                       the module against /usr, remove them
#                                       and find nothing left
#   check-packages.sh win32 BUILD_DIR   make the Windows zip (from a Release
#                                       build), check what it holds and the
#                                       version resources, build the examples
#                                       (the C++ one also without -static)
#                                       and an MSVC-style program against the
#                                       unpacked zip with mingw, clang-cl and
#                                       lld-link, by hand, with CMake and with
#                                       pkg-config, and run them under Wine
set -euo pipefail

# Whether the input holds a match, read to its end: with pipefail, grep -q
# would end the pipe at the first match and fail a writer that is not yet
# done (SIGPIPE), now and then.
grep_quiet() { grep "$@" >/dev/null; }
kind=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZARIDERE_JOBS:-$(nproc 2>/dev/null || echo 2)}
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
  printf '%s\n' "$out" | grep_quiet '^reader got greeting: hello from the writer' ||
    fail "$program: the reader did not get the greeting: $out"
  printf '%s\n' "$out" | grep_quiet '^writer got reply: hello back' ||
    fail "$program: the writer did not get the reply: $out"
  echo "   $(basename "$program"): ok"
}

# The manual page renders without a warning and holds every command.
check_man_page() {  # file
  local text warnings
  warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null) ||
    fail "man -l $1 failed: $warnings"
  [ -z "$warnings" ] || fail "man -l $1 warns: $warnings"
  text=$(MANWIDTH=80 man -l "$1" 2>/dev/null | sed "s/.\x08//g")
  for c in SHELL INSPECT REPORT LOG DEMO; do
    printf '%s\n' "$text" | grep_quiet "^ZARIDERE $c" ||
      fail "the manual page has no section for $c"
  done
  printf '%s\n' "$text" | grep_quiet 'Usage: zaridere inspect' ||
    fail "the manual page lacks the help texts"
}

# Builds the examples against the installed library with CMake (prefix:
# where to look, "" for the system) and with pkg-config, and runs them.
build_examples() {  # label, prefix, libdir for a run path ("" for none)
  local label=$1 prefix=$2 libdir=$3 out=$work/examples-${1//[^a-z]/_}
  local cmake_args=() rpath=()
  [ -n "$prefix" ] && cmake_args+=(-DCMAKE_PREFIX_PATH="$prefix")
  [ -n "$libdir" ] && cmake_args+=(-DCMAKE_BUILD_RPATH="$libdir") &&
    rpath=(-Wl,-rpath,"$libdir")
  cmake -S "$root/examples" -B "$out/cmake" "${cmake_args[@]}" \
    >"$out.log" 2>&1 || { cat "$out.log"; fail "examples: CMake configure failed"; }
  cmake --build "$out/cmake" >>"$out.log" 2>&1 ||
    { cat "$out.log"; fail "examples: CMake build failed"; }
  echo "   examples built with find_package(Zaridere) ($label):"
  run_example "$out/cmake/share_c"
  run_example "$out/cmake/share_cpp"
  mkdir -p "$out/pc"
  # shellcheck disable=SC2046
  cc -Wall -o "$out/pc/share_c" "$root/examples/share.c" \
    $(pkg-config --cflags --libs zaridere) "${rpath[@]}"
  # shellcheck disable=SC2046
  c++ -std=c++17 -Wall -o "$out/pc/share_cpp" "$root/examples/share.cpp" \
    $(pkg-config --cflags --libs zaridere) "${rpath[@]}"
  echo "   examples built with pkg-config ($label):"
  run_example "$out/pc/share_c"
  run_example "$out/pc/share_cpp"
}

packages=(libzaridere0 libzaridere-dev zaridere-tools python3-zaridere)
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi

# The files (not folders) a package installs, as absolute paths.
package_files() {  # deb
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||'
}

# The module, imported from where it was installed, stores and fetches an
# item in a world of its own, and `python3 -m zaridere` runs the tool's
# inspect. Without a library path or a tool folder it finds both as a user
# would (the system's search, PATH).
check_python_module() {  # label, module folder, library ("" for none), tool folder ("")
  local label=$1 dir=$2 library=$3 tools=$4 out
  # The distribution's Python, whose folders the package's are; Python
  # writes its compiled copies, as it does for a user who has not said
  # otherwise.
  local env=(-u PYTHONDONTWRITEBYTECODE XDG_RUNTIME_DIR="$work/world/run" XDG_CONFIG_HOME="$work/world/config"
             XDG_STATE_HOME="$work/world/state")
  # (The tool of a dpkg root has no run path: it finds the library there
  # through LD_LIBRARY_PATH.)
  if [ -n "$library" ]; then
    env+=(PYTHONPATH="$dir" ZARIDERE_LIBRARY="$library"
          LD_LIBRARY_PATH="$(dirname "$library")")
  fi
  if [ -n "$tools" ]; then env+=(PATH="$tools:$PATH"); fi
  mkdir -p "$work/world/run" "$work/world/config" "$work/world/state"
  # shellcheck disable=SC2016
  out=$(env "${env[@]}" "$python" -c '
import sys, zaridere
with zaridere.Session("packaged", "python") as s:
    s["item"] = b"from python"
    assert s["item"] == b"from python"
    assert s.get("missing") is None
print(zaridere.__file__)' 2>&1) || fail "the Python module ($label) failed: $out"
  [ "$out" = "$dir/zaridere/__init__.py" ] ||
    fail "$python imported another module than $dir/zaridere: $out"
  out=$(env "${env[@]}" "$python" -m zaridere --help 2>&1) ||
    fail "python3 -m zaridere --help ($label) failed: $out"
  printf '%s\n' "$out" | grep_quiet '^Usage: zaridere inspect' ||
    fail "python3 -m zaridere --help ($label) is not inspect's help: $out"
  echo "   the Python module ($label): ok"
}

# A parent project takes Zaridere in with add_subdirectory: its build makes
# the library and nothing else of ours, its install and its package hold
# nothing of ours, its own install folders are its own, and its program
# links Zaridere::zaridere and runs. Asked for, our install rules come in.
check_subproject() {
  local dir=$work/parent prefix=$work/parent-prefix
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(parent VERSION 1.2.3 LANGUAGES C CXX)
add_subdirectory(${ZARIDERE_SOURCE} zaridere)
# Included after ours: whatever we left in the cache would show here.
include(GNUInstallDirs)
add_executable(parent_app main.c)
target_link_libraries(parent_app PRIVATE Zaridere::zaridere)
install(TARGETS parent_app)
install(FILES notes.txt DESTINATION ${CMAKE_INSTALL_LIBDIR}/parent)
set(CPACK_GENERATOR TGZ)
include(CPack)
CMAKE
  cat >"$dir/main.c" <<'C'
#include <stdio.h>
#include <string.h>

#include "zaridere/zaridere.h"

int main(void) {
  SmHandle h;
  memset(&h, 0, sizeof h);
  ov_sm_tcp_create(&h, "parent", "svc");
  strcpy(h.item_name, "item");
  DataBuffer in = {3, (unsigned char*)"abc"};
  ov_sm_tcp_putdata(&h, &in);
  DataBuffer out = {0, NULL};
  ov_sm_tcp_getdata(&h, &out);
  int ok = h.status == SM_OK && out.length == 3 && memcmp(out.bytes, "abc", 3) == 0;
  ov_sm_MemFree(out.bytes);
  ov_sm_tcp_delete(&h);
  puts(ok ? "parent got abc" : "parent got nothing");
  return ok ? 0 : 1;
}
C
  echo "the parent's own file" >"$dir/notes.txt"
  cmake -S "$dir" -B "$dir/build" -DZARIDERE_SOURCE="$root" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    >"$dir/log" 2>&1 || { cat "$dir/log"; fail "the parent project does not configure"; }
  cmake --build "$dir/build" -j "$jobs" >>"$dir/log" 2>&1 ||
    { cat "$dir/log"; fail "the parent project does not build"; }
  local cached
  cached=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$dir/build/CMakeCache.txt")
  [ "$cached" = lib ] || fail "the parent's CMAKE_INSTALL_LIBDIR is '$cached', not its own 'lib'"
  local ours
  ours=$(cd "$dir/build" && find . -type f \( -name zaridere -o -name 'share_c*' \
           -o -name 'zaridere.1*' -o -name '*_tests' \) | head -n 5)
  [ -z "$ours" ] || fail "the parent's build made our tool, examples or tests: $ours"
  mkdir -p "$work/world/run" "$work/world/config" "$work/world/state"
  local got
  got=$(XDG_RUNTIME_DIR="$work/world/run" XDG_CONFIG_HOME="$work/world/config" \
        XDG_STATE_HOME="$work/world/state" "$dir/build/parent_app" 2>&1) ||
    fail "the parent's program failed: $got"
  [ "$got" = "parent got abc" ] || fail "the parent's program says '$got'"
  cmake --install "$dir/build" >>"$dir/log" 2>&1 ||
    { cat "$dir/log"; fail "the parent's install failed"; }
  local installed
  installed=$(cd "$prefix" && find . ! -type d | sort | tr '\n' ' ')
  [ "$installed" = "./bin/parent_app ./lib/parent/notes.txt " ] ||
    fail "the parent's install holds more than its own: $installed"
  (cd "$dir/build" && cpack >>"$dir/log" 2>&1) ||
    { cat "$dir/log"; fail "the parent's cpack failed"; }
  local made
  made=$(cd "$dir/build" && ls ./*.tar.gz | tr '\n' ' ')
  [ "$made" = "./parent-1.2.3-Linux.tar.gz " ] || fail "the parent's cpack made: $made"
  local packed
  packed=$(tar -tzf "$dir/build/parent-1.2.3-Linux.tar.gz" | grep -v '/$' |
           sed 's|^[^/]*/||' | sort | tr '\n' ' ')
  [ "$packed" = "bin/parent_app lib/parent/notes.txt " ] ||
    fail "the parent's package holds more than its own: $packed"
  echo "   as a subproject: the library only, nothing of ours installed or packed: ok"
  # Asked for, the install rules come (in the parent's folders), the tool
  # and CPack's settings of ours do not.
  cmake "$dir/build" -DZARIDERE_INSTALL=ON >>"$dir/log" 2>&1 &&
    cmake --install "$dir/build" --prefix "$prefix-asked" >>"$dir/log" 2>&1 ||
    { cat "$dir/log"; fail "the parent's install with ZARIDERE_INSTALL=ON failed"; }
  for f in lib/libzaridere.so.0 include/zaridere/zaridere.h \
           lib/cmake/Zaridere/ZaridereConfig.cmake lib/pkgconfig/zaridere.pc; do
    [ -e "$prefix-asked/$f" ] || fail "ZARIDERE_INSTALL=ON did not install $f"
  done
  [ ! -e "$prefix-asked/bin/zaridere" ] || fail "ZARIDERE_INSTALL=ON installed the tool"
  echo "   as a subproject with ZARIDERE_INSTALL=ON: our install rules: ok"
}

# What `dpkg -i` gives in a dpkg root of its own, where whatever the system
# has installed does not matter: every package installs, the module runs on
# the packaged library, and `dpkg -r` leaves no package in the "rc" state
# and no file behind (the compiled copies Python writes beside the module
# included).
check_private_root() {  # debs...
  local r=$work/dpkg-root admin p left
  admin=$r/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  touch "$admin/status" "$admin/available"
  local dpkg=(env PATH="/usr/sbin:/sbin:$PATH" dpkg --root="$r" --force-depends
              --force-script-chrootless)
  [ "$(id -u)" = 0 ] || dpkg+=(--force-not-root)
  "${dpkg[@]}" -i "$@" >"$work/dpkg-root.log" 2>&1 ||
    { cat "$work/dpkg-root.log"; fail "dpkg -i into a root of its own failed"; }
  for p in "${packages[@]}"; do
    [ "$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' "$p")" = "ii " ] ||
      fail "$p is not installed in the dpkg root"
  done
  local ma
  ma=$(find "$r/usr/lib" -name libzaridere.so.0 | head -n 1)
  [ -n "$ma" ] || fail "no libzaridere.so.0 in the dpkg root"
  # Imported as a user would, so Python leaves its compiled copies.
  check_python_module "dpkg root" "$r/usr/lib/python3/dist-packages" "$ma" "$r/usr/bin"
  [ -d "$r/usr/lib/python3/dist-packages/zaridere/__pycache__" ] ||
    fail "Python wrote no compiled copies of the module, which dpkg -r must remove"
  "${dpkg[@]}" -r "${packages[@]}" >"$work/dpkg-root.log" 2>&1 ||
    { cat "$work/dpkg-root.log"; fail "dpkg -r in the dpkg root failed"; }
  for p in "${packages[@]}"; do
    if dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null |
         grep_quiet .; then
      fail "$p is left as '$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' "$p")' after dpkg -r"
    fi
  done
  left=$(cd "$r" && find . -mindepth 1 ! -path './var/lib/dpkg*' ! -path ./var/lib \
           ! -path ./var | head -n 5)
  [ -z "$left" ] || fail "left in the dpkg root after dpkg -r: $left"
  echo "   installed and removed in a dpkg root of their own, no rc state, nothing left: ok"
}

# dpkg takes its lock or fails; another installer may be at work.
dpkg_retry() {
  local i
  for i in $(seq 60); do
    if "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.log"
  return 1
}

remove_packages() {
  dpkg --purge "${packages[@]}" >"$work/dpkg-purge.log" 2>&1
}

# As root, when none of the packages is installed: what `dpkg -i` of them
# gives the system, and what is left after `dpkg -r`.
check_installed_packages() {  # debs...
  local p f
  for p in "${packages[@]}"; do
    if dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null | grep_quiet '^[a-z]'; then
      echo "   $p is on this system already: the system's packages are left as they are"
      return 0
    fi
  done
  for deb in "$@"; do
    for f in $(package_files "$deb"); do
      [ -e "$f" ] || [ -L "$f" ] && fail "$f exists before the packages are installed"
    done
  done
  # Whatever fails from here on, the machine is left as it was.
  trap 'remove_packages || true; rm -rf "$work"' EXIT
  dpkg_retry dpkg -i "$@" || fail "dpkg -i failed"
  for p in "${packages[@]}"; do
    dpkg-query -W -f '${Status}' "$p" | grep_quiet 'install ok installed' ||
      fail "$p is not installed"
  done
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  [ -e "/usr/lib/$multiarch/libzaridere.so.0" ] || fail "no /usr/lib/$multiarch/libzaridere.so.0"
  # System folders are left out, as pkg-config does for its own.
  local flags
  flags=$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs zaridere)
  [ "$(echo $flags)" = "-lzaridere" ] ||
    fail "pkg-config --cflags --libs zaridere gives '$flags'"
  [ "$(zaridere --version)" = "zaridere $version" ] || fail "/usr/bin/zaridere --version"
  # (A system whose dpkg leaves out manual pages, as small container images
  # do, has none to find.)
  if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "   dpkg leaves out manual pages here: man zaridere not checked"
  else
    [ "$(man -w zaridere)" = /usr/share/man/man1/zaridere.1.gz ] ||
      fail "man -w zaridere finds '$(man -w zaridere 2>&1)'"
    check_man_page /usr/share/man/man1/zaridere.1.gz
  fi
  echo "   installed with dpkg -i: ok"
  (unset PKG_CONFIG_PATH; build_examples /usr "" "")
  (unset PYTHONPATH ZARIDERE_LIBRARY
   check_python_module /usr /usr/lib/python3/dist-packages "" "")
  dpkg_retry dpkg -r "${packages[@]}" || fail "dpkg -r failed"
  for p in "${packages[@]}"; do
    if dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null | grep_quiet '^[a-z]'; then
      fail "$p is left as '$(dpkg-query -W -f '${db:Status-Abbrev}' "$p")' after dpkg -r"
    fi
  done
  trap 'rm -rf "$work"' EXIT
  for deb in "$@"; do
    for f in $(package_files "$deb"); do
      if [ -e "$f" ] || [ -L "$f" ]; then fail "left after removal: $f"; fi
    done
  done
  for f in /usr/include/zaridere "/usr/lib/$multiarch/cmake/Zaridere" \
           /usr/share/doc/zaridere /usr/lib/python3/dist-packages/zaridere; do
    [ -e "$f" ] && fail "left after removal: $f"
  done
  for p in "${packages[@]}"; do
    [ -e "/usr/share/doc/$p" ] && fail "left after removal: /usr/share/doc/$p"
  done
  if ldconfig -p | grep_quiet libzaridere; then
    fail "the linker cache still names libzaridere"
  fi
  echo "   removed with dpkg -r, no rc state, nothing left: ok"
}

# The packages of a second build, in a folder of its own and configured
# alike, must be the same bytes.
check_reproducible() {  # debs...
  local again=$work/again option args=()
  for option in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER \
                ZARIDERE_HARDENING ZARIDERE_PACKAGE_CONTACT; do
    args+=("-D$option=$(sed -n "s/^$option:[A-Z]*=//p" "$build/CMakeCache.txt")")
  done
  cmake -S "$root" -B "$again" "${args[@]}" -DZARIDERE_TESTS=OFF \
    -DZARIDERE_EXAMPLES=OFF >"$work/again.log" 2>&1 &&
    cmake --build "$again" -j "$jobs" >>"$work/again.log" 2>&1 &&
    (cd "$again" && cpack -G DEB >>"$work/again.log" 2>&1) ||
    { cat "$work/again.log"; fail "the second build failed"; }
  for deb in "$@"; do
    cmp -s "$deb" "$again/packages/$(basename "$deb")" ||
      fail "$(basename "$deb") differs between two builds of one tree"
  done
  echo "   a second build in another folder made the same bytes: ok"
}

if [ "$kind" = linux ]; then
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  libdir=$(dirname "$(find "$prefix" -name 'libzaridere.so.0' | head -n 1)")
  [ -n "$libdir" ] || fail "no libzaridere.so.0 installed"
  for f in include/zaridere/zaridere.h include/zaridere/session.hpp \
           include/zaridere/version.h bin/zaridere share/man/man1/zaridere.1.gz \
           share/doc/zaridere/LICENSE share/doc/zaridere/README.md \
           lib/python3/dist-packages/zaridere/__init__.py \
           lib/python3/dist-packages/zaridere/__main__.py; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  for f in libzaridere.so libzaridere.so.$version pkgconfig/zaridere.pc \
           cmake/Zaridere/ZaridereConfig.cmake cmake/Zaridere/ZaridereTargets.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: ${libdir#$prefix/}/$f"
  done
  grep -qxF "prefix=$prefix" "$libdir/pkgconfig/zaridere.pc" ||
    fail "zaridere.pc does not name its prefix: $(cat "$libdir/pkgconfig/zaridere.pc")"
  grep -qxF "libdir=\${prefix}/${libdir#$prefix/}" "$libdir/pkgconfig/zaridere.pc" ||
    fail "zaridere.pc's libdir is not under \${prefix}"
  soname=$(readelf -d "$libdir/libzaridere.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = libzaridere.so.0 ] || fail "SONAME is '$soname'"
  got=$("$prefix/bin/zaridere" --version)
  [ "$got" = "zaridere $version" ] || fail "zaridere --version says '$got'"
  # The installed tool runs on the installed library, not the build's.
  readelf -d "$prefix/bin/zaridere" | grep_quiet 'NEEDED.*libzaridere.so.0' ||
    fail "the tool does not link the shared library"
  check_man_page "$prefix/share/man/man1/zaridere.1.gz"
  echo "   installed into a temporary prefix, manual page renders: ok"
  (export PKG_CONFIG_PATH=$libdir/pkgconfig
   [ "$(pkg-config --modversion zaridere)" = "$version" ] ||
     fail "pkg-config gives another version"
   build_examples "temporary prefix" "$prefix" "$libdir")
  check_python_module "temporary prefix" "$prefix/lib/python3/dist-packages" \
    "$libdir/libzaridere.so.0" "$prefix/bin"

  check_subproject

  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  arch=$(dpkg --print-architecture)
  multiarch=${libdir##*/lib/}
  debs=()
  for p in "${packages[@]}"; do
    deb_arch=$arch
    [ "$p" = python3-zaridere ] && deb_arch=all
    deb=$build/packages/${p}_${version}_$deb_arch.deb
    [ -f "$deb" ] || fail "no $(basename "$deb")"
    debs+=("$deb")
    contents=$(package_files "$deb")
    case $p in
      libzaridere0) want="/usr/lib/$multiarch/libzaridere.so.0 /usr/lib/$multiarch/libzaridere.so.$version"
        multi_arch=same ;;
      libzaridere-dev) want="/usr/include/zaridere/zaridere.h /usr/include/zaridere/session.hpp
        /usr/include/zaridere/version.h /usr/lib/$multiarch/libzaridere.so
        /usr/lib/$multiarch/pkgconfig/zaridere.pc /usr/lib/$multiarch/cmake/Zaridere/ZaridereConfig.cmake
        /usr/share/doc/$p/README.md /usr/share/doc/$p/FORMATS.md /usr/share/doc/$p/examples/share.c"
        multi_arch=same ;;
      zaridere-tools) want="/usr/bin/zaridere /usr/share/man/man1/zaridere.1.gz"
        multi_arch=foreign ;;
      python3-zaridere) want="/usr/lib/python3/dist-packages/zaridere/__init__.py
        /usr/lib/python3/dist-packages/zaridere/__main__.py"
        multi_arch=no ;;  # dpkg-deb -f names the default
    esac
    for f in $want /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.gz; do
      printf '%s\n' "$contents" | grep_quiet -xF "$f" || fail "$(basename "$deb") lacks $f"
    done
    # Each file is in one package only, and documents are under the
    # package's own name.
    if [ "$p" != libzaridere0 ] && printf '%s\n' "$contents" | grep_quiet 'libzaridere\.so\.'; then
      fail "$(basename "$deb") holds the runtime library"
    fi
    others=$(printf '%s\n' "$contents" | grep '^/usr/share/doc/' | grep -v "^/usr/share/doc/$p/" || true)
    [ -z "$others" ] || fail "$(basename "$deb") has documents under another name: $others"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$multi_arch" ] ||
      fail "$p: Multi-Arch is '$(dpkg-deb -f "$deb" Multi-Arch)', not '$multi_arch'"
    # No conffiles, and no postrm that would keep the package until a purge.
    for script in conffiles postrm; do
      if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep_quiet -x "./$script"; then
        fail "$p has a $script"
      fi
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$p/copyright" |
      cmp -s - "$root/LICENSE" || fail "$p: copyright is not the licence"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$p/changelog.gz" | gzip -dc |
      head -n 1 | grep_quiet -F "zaridere ($version)" || fail "$p: changelog names another version"
  done
  dpkg-deb -f "${debs[0]}" Depends | grep_quiet libc6 || fail "libzaridere0 names no dependencies"
  for d in "${debs[1]}" "${debs[2]}"; do
    dpkg-deb -f "$d" Depends | grep_quiet -F "libzaridere0 (= $version)" ||
      fail "$(basename "$d") does not depend on libzaridere0 $version"
  done
  dpkg-deb -f "${debs[3]}" Depends | grep_quiet -F "libzaridere0 (>= $version)" ||
    fail "python3-zaridere does not depend on libzaridere0"
  dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./shlibs | grep_quiet -x "libzaridere 0 libzaridere0 (>= $version)" ||
    fail "libzaridere0 has no shlibs entry"
  # The symbols file names exactly what the packaged library exports.
  dpkg-deb -x "${debs[0]}" "$work/runtime"
  exported=$(nm -D --defined-only "$work/runtime/usr/lib/$multiarch/libzaridere.so.$version" |
             awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
  listed=$(dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./symbols |
           sed -n 's/^ \([^@]*\)@Base .*/\1/p' | sort | tr '\n' ' ')
  [ -n "$exported" ] && [ "$exported" = "$listed" ] ||
    fail "the symbols file names '$listed', the library exports '$exported'"
  dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xO "./usr/lib/$multiarch/pkgconfig/zaridere.pc" |
    grep_quiet -x 'prefix=/usr' || fail "the packaged zaridere.pc does not say prefix=/usr"
  echo "   ${packages[*]}: contents ok"
  check_reproducible "${debs[@]}"
  if command -v lintian >/dev/null; then
    # Every tag, informational and pedantic ones included.
    lintian -I -E --pedantic "${debs[@]}" >"$work/lintian.log" 2>&1 || true
    if grep -E '^[EWIPX]:' "$work/lintian.log"; then fail "lintian found the above"; fi
    echo "   lintian -I -E --pedantic: clean"
  else
    echo "   lintian is not installed: not run"
  fi
  check_private_root "${debs[@]}"
  if [ "$(id -u)" = 0 ]; then
    # One check at a time installs into the system. (The lock is held on a
    # folder every Debian system has, so no lock file is left behind.)
    exec 9</var/lib/dpkg
    flock 9
    check_installed_packages "${debs[@]}"
  else
    echo "   not root: the packages were not installed into the system"
  fi
else
  rm -rf "$build/packages"
  (cd "$build" && cpack -G ZIP >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  zip=$(ls "$build"/packages/zaridere-"$version"-win32.zip)
  unzip -q "$zip" -d "$work/unzip"
  top=$work/unzip/zaridere-$version-win32
  runtime_dlls=(libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  for f in bin/Zaridere.dll bin/zaridere.exe "${runtime_dlls[@]/#/bin/}" \
           lib/Zaridere.lib lib/libZaridere.dll.a lib/Zaridere.def \
           lib/pkgconfig/zaridere.pc lib/cmake/Zaridere/ZaridereConfig.cmake \
           include/zaridere/zaridere.h include/zaridere/session.hpp \
           include/zaridere/version.h README.txt LICENSE.txt \
           licenses/gcc-runtime.txt licenses/GPL-3.txt licenses/mingw-w64.txt; do
    [ -e "$top/$f" ] || fail "$(basename "$zip") lacks $f"
  done
  cmp -s "$top/LICENSE.txt" "$root/LICENSE" || fail "LICENSE.txt is not the licence"
  grep -q 'Runtime Library Exception' "$top/licenses/gcc-runtime.txt" ||
    fail "licenses/gcc-runtime.txt lacks the GCC Runtime Library Exception"
  # The zip is unpacked anywhere: nothing in it may name the folders it was
  # made from.
  if grep -rlF "$root" "$top"; then fail "the files above name $root"; fi
  dll=$top/bin/Zaridere.dll
  if i686-w64-mingw32-objdump -h "$dll" | grep_quiet '\.debug_'; then
    fail "Zaridere.dll is not stripped"
  fi
  # The fixed part of a version resource (VS_FIXEDFILEINFO, from its
  # signature 0xFEEF04BD on) holds the file version and the file type
  # Windows shows; the strings after it name the file.
  check_version_resource() {  # file, file type (1 program, 2 DLL), file name
    local file=$1 name offset major minor patch
    local -a info
    name=$(basename "$file")
    strings -el "$file" | grep_quiet -x VS_VERSION_INFO || fail "$name has no version resource"
    offset=$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe' "$file" | tail -n 1 | cut -d: -f1)
    [ -n "$offset" ] || fail "$name: its version resource has no fixed part"
    read -r -a info <<<"$(od -An -v -w40 --endian=little -tu4 -j "$offset" -N 40 "$file")"
    IFS=. read -r major minor patch <<<"$version"
    [ "${info[2]} ${info[3]}" = "$((major << 16 | minor)) $((patch << 16))" ] ||
      fail "$name: the version resource's file version is not $version"
    [ "${info[9]}" = "$2" ] || fail "$name: the version resource's file type is ${info[9]}, not $2"
    strings -el "$file" | grep -A1 -x FileVersion | tail -n 1 | grep_quiet -x "$version" ||
      fail "$name: the version resource's FileVersion is not $version"
    strings -el "$file" | grep -A1 -x OriginalFilename | tail -n 1 | grep_quiet -x "$3" ||
      fail "$name: the version resource's OriginalFilename is not $3"
  }
  check_version_resource "$dll" 2 Zaridere.dll
  check_version_resource "$top/bin/zaridere.exe" 1 zaridere.exe
  sh "$root/cmake/check-exports.sh" win32 i686-w64-mingw32-objdump "$dll" >/dev/null ||
    fail "Zaridere.dll does not export exactly the five calls"
  echo "   $(basename "$zip"): stripped DLL of $(($(stat -c %s "$dll") / 1024)) KiB, version resources of the DLL and the tool, five exports: ok"
  # What a Windows user does: compile against the headers, link an import
  # library, put the DLL beside the program.
  # Wine's services, started by the first Wine program, keep its standard
  # streams: they must not be the pipes read below.
  "$root/cmake/wine-run.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  mkdir -p "$work/app"
  cp "$dll" "$work/app/"
  i686-w64-mingw32-gcc -Wall -o "$work/app/share_c.exe" "$root/examples/share.c" \
    -I"$top/include" "$top/lib/libZaridere.dll.a"
  i686-w64-mingw32-g++-posix -std=c++17 -Wall -static -o "$work/app/share_cpp.exe" \
    "$root/examples/share.cpp" -I"$top/include" "$top/lib/libZaridere.dll.a"
  i686-w64-mingw32-gcc -Wall -o "$work/app/share_c_lib.exe" "$root/examples/share.c" \
    -I"$top/include" "$top/lib/Zaridere.lib"
  echo "   linked with mingw against libZaridere.dll.a and Zaridere.lib:"
  run_example "$work/app/share_c.exe" "$root/cmake/wine-run.sh"
  run_example "$work/app/share_cpp.exe" "$root/cmake/wine-run.sh"
  run_example "$work/app/share_c_lib.exe" "$root/cmake/wine-run.sh"
  # An MSVC-style link: lld-link for x86 under its default checks, SafeSEH
  # among them, of a program compiled for the MSVC target, against
  # Zaridere.lib and a kernel32 import library of the same form.
  printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\n' >"$work/kernel32.def"
  llvm-dlltool -m i386 -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
  clang --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall -Werror \
    -I"$top/include" -c "$root/cmake/msvc-link-check.c" -o "$work/msvc.obj"
  lld-link /nologo /machine:x86 /subsystem:console /entry:start /nodefaultlib \
    /out:"$work/app/msvc_linked.exe" "$work/msvc.obj" "$top/lib/Zaridere.lib" \
    "$work/kernel32.lib" || fail "lld-link refused Zaridere.lib"
  "$root/cmake/wine-run.sh" "$work/app/msvc_linked.exe" </dev/null ||
    fail "the lld-linked program failed under Wine"
  echo "   linked with lld-link /machine:x86 against Zaridere.lib: ok"

  # zaridere.pc, from wherever the zip is: the C example with mingw, and
  # the MSVC-style program with the flags pkgconf gives for cl.
  pc=(env PKG_CONFIG_LIBDIR="$top/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config)
  [ "$("${pc[@]}" --modversion zaridere)" = "$version" ] || fail "pkg-config gives another version"
  # shellcheck disable=SC2046
  i686-w64-mingw32-gcc -Wall -o "$work/app/share_c_pc.exe" "$root/examples/share.c" \
    $("${pc[@]}" --cflags --libs zaridere)
  run_example "$work/app/share_c_pc.exe" "$root/cmake/wine-run.sh"
  clang_cl=$(command -v clang-cl clang-cl-{20..14} | head -n 1 || true)
  [ -n "$clang_cl" ] || fail "no clang-cl"
  # shellcheck disable=SC2046
  "$clang_cl" --target=i686-pc-windows-msvc /nologo /GS- /O1 /W3 /WX /clang:-ffreestanding \
    $("${pc[@]}" --msvc-syntax --cflags zaridere) /Fo"$work/msvc_pc.obj" \
    -c -- "$root/cmake/msvc-link-check.c"
  # shellcheck disable=SC2046
  lld-link /nologo /machine:x86 /subsystem:console /entry:start /nodefaultlib \
    /out:"$work/app/msvc_pc.exe" "$work/msvc_pc.obj" \
    $("${pc[@]}" --msvc-syntax --libs zaridere) "$work/kernel32.lib" ||
    fail "lld-link refused the flags of pkg-config --msvc-syntax"
  "$root/cmake/wine-run.sh" "$work/app/msvc_pc.exe" </dev/null ||
    fail "the program linked with pkg-config's flags for cl failed under Wine"
  echo "   built with zaridere.pc, by mingw and in cl's syntax: ok"

  # Configures and builds a project; shows its log if either fails.
  cmake_build() {  # build folder, configure arguments...
    local dir=$1
    shift
    { cmake -B "$dir" "$@" && cmake --build "$dir"; } >"$dir.log" 2>&1 ||
      { cat "$dir.log"; fail "the CMake build in $dir failed"; }
  }
  # find_package(Zaridere) from the zip. examples/ with the mingw toolchain:
  # its C++ program is linked without -static, so it runs beside the DLLs
  # of bin\ only, as README.txt says.
  cmake_build "$work/cmake-mingw" -S "$root/examples" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$top"
  i686-w64-mingw32-objdump -p "$work/cmake-mingw/share_cpp.exe" | grep_quiet 'DLL Name: libstdc++-6.dll' ||
    fail "share_cpp.exe does not use libstdc++-6.dll"
  mkdir -p "$work/app-cxx"
  cp "$top"/bin/*.dll "$work/cmake-mingw/share_cpp.exe" "$work/app-cxx/"
  cp "$work/cmake-mingw/share_c.exe" "$work/app/share_c_cmake.exe"
  echo "   examples built with find_package(Zaridere) and mingw:"
  run_example "$work/app/share_c_cmake.exe" "$root/cmake/wine-run.sh"
  run_example "$work/app-cxx/share_cpp.exe" "$root/cmake/wine-run.sh"
  # An MSVC-style CMake consumer: clang-cl and lld-link. There is no MSVC
  # runtime or Windows SDK here, so CMake's check that the compiler links a
  # program is skipped and the program is the freestanding one above, linked
  # with nothing but the package's import library and our kernel32.lib.
  mkdir -p "$work/consumer"
  cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(consumer NONE)
if(CONSUMER_SOURCE)
  enable_language(C)
endif()
find_package(Zaridere 0 REQUIRED)
get_target_property(implib Zaridere::zaridere IMPORTED_IMPLIB_RELEASE)
message(STATUS "import library: ${implib}")
if(CONSUMER_SOURCE)
  add_executable(consumer ${CONSUMER_SOURCE})
  target_link_libraries(consumer PRIVATE Zaridere::zaridere)
endif()
EOF
  cmake_build "$work/cmake-msvc" -S "$work/consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=X86 \
    -DCMAKE_C_COMPILER="$clang_cl" -DCMAKE_C_COMPILER_TARGET=i686-pc-windows-msvc \
    -DCMAKE_LINKER=lld-link -DCMAKE_MT=llvm-mt -DCMAKE_C_COMPILER_WORKS=ON \
    -DCMAKE_C_FLAGS="/GS- /clang:-ffreestanding" \
    -DCMAKE_EXE_LINKER_FLAGS="/nodefaultlib /entry:start" \
    -DCMAKE_C_STANDARD_LIBRARIES="$work/kernel32.lib" \
    -DCMAKE_PREFIX_PATH="$top" -DCONSUMER_SOURCE="$root/cmake/msvc-link-check.c"
  cp "$work/cmake-msvc/consumer.exe" "$work/app/msvc_cmake.exe"
  "$root/cmake/wine-run.sh" "$work/app/msvc_cmake.exe" </dev/null ||
    fail "the clang-cl CMake consumer failed under Wine"
  echo "   built with find_package(Zaridere), clang-cl and lld-link: ok"
  # The import library the package picks for toolchains that are not here,
  # as CMake describes them: cl, clang++ for the msvc target, mingw-w64's
  # gcc.
  while read -r want compiler vars; do
    rm -rf "$work/pick"
    # shellcheck disable=SC2086
    cmake -S "$work/consumer" -B "$work/pick" -DCMAKE_SYSTEM_NAME=Windows \
      -DCMAKE_PREFIX_PATH="$top" $vars >"$work/pick.log" 2>&1 ||
      { cat "$work/pick.log"; fail "find_package(Zaridere) failed as for $compiler"; }
    grep -qxF -- "-- import library: $top/lib/$want" "$work/pick.log" ||
      fail "for $compiler the package picks $(sed -n 's/^-- import library: //p' "$work/pick.log"), not $want"
  done <<'EOF'
Zaridere.lib cl -DMSVC=1 -DCMAKE_C_COMPILER_ID=MSVC
Zaridere.lib clang++-msvc -DCMAKE_CXX_COMPILER_ID=Clang -DCMAKE_CXX_SIMULATE_ID=MSVC
libZaridere.dll.a gcc -DCMAKE_C_COMPILER_ID=GNU
EOF
  echo "   the package picks Zaridere.lib for cl and clang++ for msvc, libZaridere.dll.a for gcc: ok"
  got=$("$root/cmake/wine-run.sh" "$top/bin/zaridere.exe" --version | tr -d '\r')
  [ "$got" = "zaridere $version" ] || fail "zaridere.exe --version says '$got'"
fi
echo "packages ($kind): ok"
