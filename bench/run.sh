#!/usr/bin/env bash
# `make bench`: runs every bench/<name>/run.sh with the build folder, one after another
# (they measure time, so never in parallel). Exits non-zero if any of them failed.
set -uo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || { echo "bench: $script failed" >&2; status=1; }
done
exit "$status"
