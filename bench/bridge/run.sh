#!/usr/bin/env bash
# Bridge benchmark: round trips from a page of Quenlo over the "ipc" scheme against the
# same transport in a bare WebKit program, on a private Xvfb against the demo service,
# then the native side alone. Prints the medians and ratios and writes every figure to
# BUILD/bench-artifacts/bridge/result.json.
#
#   bench/bridge/run.sh BUILD [BLOCKS]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
blocks="${2:-9}"
bench="$build/bin/quenlo-bridge-bench"
if [ ! -x "$bench" ]; then
  echo "bridge bench: $bench is not built (it needs QUENLO_BUILD_TESTS and QUENLO_BUILD_BENCH)" >&2
  exit 1
fi
mkdir -p "$build/bench-artifacts/bridge"
"$bench" --blocks "$blocks" --json "$build/bench-artifacts/bridge/result.json"
"$build/bin/quenlo-bridge-native-bench" --benchmark_min_time=0.2
