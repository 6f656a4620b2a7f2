#!/usr/bin/env bash
# Runs the URL parser benchmark of bench/url with the build folder given.
set -euo pipefail
build="${1:-build}"
exec "$build/bin/quenlo-url-bench"
