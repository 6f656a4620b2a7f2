#!/usr/bin/env bash
# Start-up benchmark: Quenlo against a minimal WebKit2GTK program, on a private Xvfb
# against the demo service. Prints the medians and writes every figure to
# BUILD/bench-artifacts/startup/result.json.
#
#   bench/startup/run.sh BUILD [REPETITIONS]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
reps="${2:-7}"
bench="$build/bin/quenlo-startup-bench"
if [ ! -x "$bench" ]; then
  echo "startup bench: $bench is not built (it needs QUENLO_BUILD_TESTS and QUENLO_BUILD_BENCH)" >&2
  exit 1
fi
mkdir -p "$build/bench-artifacts/startup"
"$bench" --reps "$reps" --json "$build/bench-artifacts/startup/result.json"
