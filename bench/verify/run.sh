#!/usr/bin/env bash
# Runs the verification benchmark of bench/verify with the build folder given.
set -euo pipefail
build="${1:-build}"
exec "$build/bin/quenlo-verify-bench" --mib "${QUENLO_VERIFY_BENCH_MIB:-256}"
