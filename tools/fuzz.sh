#!/usr/bin/env bash
# `make fuzz`: the long run of the libFuzzer targets (URL parser, window-state file reader,
# bridge parsers, update chain: manifest reader, minisign readers, package unpacker). They
# are built by CMake with clang in build-fuzz/ (QUENLO_FUZZ=ON, the tree whose few-second
# smoke tests `make test` runs), seeded by tools/fuzz-seeds.sh, and each run for 60 s
# (FUZZ_SECONDS to change: `FUZZ_SECONDS=600 make fuzz` runs each for ten minutes) on its
# corpus in build-fuzz/fuzz/, which keeps what earlier runs found. Kept regression inputs
# (update/testdata/fuzz/<target>/) are run first. Findings land in build-fuzz/fuzz/crashes/;
# the run stops at the first target that finds one.
#
#   tools/fuzz.sh [all|update]     update: only the update chain's targets
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
case "${1:-all}" in
  all) tests='^fuzz_(seeds|smoke_.*)$' ;;
  update) tests='^fuzz_(seeds|smoke_(manifest|minisign|unpack))$' ;;
  *) echo "usage: tools/fuzz.sh [all|update]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUENLO_FUZZ=ON -DQUENLO_FUZZ_SECONDS="$seconds"
cmake --build "$out" -j "$(nproc)" --target quenlo_fuzz
cd "$out"
ctest --output-on-failure --stop-on-failure -R "$tests"
