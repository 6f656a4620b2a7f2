#!/usr/bin/env bash
# Navigation soak: the web process's anonymous memory after each round of 200 navigations
# between two service pages, Quenlo against the minimal WebKit program.
#
#   bench/soak/run.sh BUILD [ROUNDS]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-5}"
bench="$build/bin/quenlo-soak-bench"
if [ ! -x "$bench" ]; then
  echo "soak bench: $bench is not built (it needs QUENLO_BUILD_TESTS and QUENLO_BUILD_BENCH)" >&2
  exit 1
fi
mkdir -p "$build/bench-artifacts/soak"
"$bench" --rounds "$rounds" --json "$build/bench-artifacts/soak/result.json"
