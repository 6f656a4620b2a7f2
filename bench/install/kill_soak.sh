#!/usr/bin/env bash
# Kill soak: the installer's kill table (tests/install, HelperInstall.KillTable...) with
# many kills per way of replacing the bundle (the user's exchange and moves, the
# administrator's exchange and moves): SIGKILL at moments spread over the whole
# installation (reading, verification, unpacking, flush, exchange or moves, removal of
# the old tree). After every kill the bundle path must hold the complete old or new
# bundle (or, between the two moves only, the old bundle whole in a backup folder).
#   bench/install/kill_soak.sh [BUILD] [KILLS_PER_WAY]   (default: build 60, 240 kills)
set -euo pipefail
build="${1:-build}"
per_way="${2:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
QUENLO_DEV_KEYS="$root/tools/dev-keys" QUENLO_KILL_TRIALS="$per_way" \
  "$build/bin/install_slow_tests" --gtest_filter='HelperInstall.KillTable*'
