#!/usr/bin/env bash
# Rollback kill soak: the watcher's kill table (tests/releases, Rollback.KillTable...) with
# many trials per way of killing: SIGKILL to the watcher during the probation of a working
# release, to the new program during its probation (a crash, which the watcher rolls back),
# and to the new program and then the watcher at a random moment of the rollback. After
# every kill the bundle path must hold the complete old or new bundle, and that bundle's
# program must start and report healthy.
#   bench/install/rollback_soak.sh [BUILD] [TRIALS_PER_WAY]   (default: build 100, 300 kills)
set -euo pipefail
build="${1:-build}"
per_way="${2:-100}"
QUENLO_KILL_TRIALS="$per_way" "$build/bin/rollback_tests" --gtest_filter='Rollback.KillTable*'
