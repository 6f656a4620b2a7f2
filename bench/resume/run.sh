#!/usr/bin/env bash
# Runs the resumed-download benchmark of bench/resume with the build folder given.
set -euo pipefail
build="${1:-build}"
exec "$build/bin/quenlo-resume-bench" --mib "${QUENLO_RESUME_BENCH_MIB:-50}" --rounds 5
