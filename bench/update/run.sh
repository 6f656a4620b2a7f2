#!/usr/bin/env bash
# Runs the self-update benchmark of bench/update with the build folder given.
set -euo pipefail
build="${1:-build}"
exec "$build/bin/quenlo-update-bench" --mib "${QUENLO_UPDATE_BENCH_MIB:-50}" --rounds 9
