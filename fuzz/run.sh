#!/bin/sh
# Builds the libFuzzer targets (the codec's and the profile model's) with
# clang in BUILD_DIR and runs each for SECONDS, starting from the committed
# seeds under fuzz/corpus/<target>/ (read only: new inputs go to
# BUILD_DIR/corpus/<target>/). Exits non-zero as soon as a target finds a
# crash, a leak or a failed check; its input is left in BUILD_DIR/artifacts/.
#
#   fuzz/run.sh build/fuzz 20
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
targets="unpack decode round_trip profile"

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARIDERE_FUZZ=ON -DZARIDERE_TESTS=OFF \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
for t in $targets; do
  cmake --build "$build" --target "fuzz_$t"
done

mkdir -p "$build/artifacts"
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/${t}-" \
    "$build/corpus/$t" "$here/corpus/$t"
done
echo "== all fuzz targets ran clean"
