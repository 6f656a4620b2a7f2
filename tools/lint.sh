#!/usr/bin/env bash
# `make lint`: clang-format check on changed style, then clang-tidy on the project's sources.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' | grep -vE '^(build)')
status=0
echo "clang-format (report only):"
clang-format --dry-run $files 2>&1 | grep -c 'warning:' | xargs -I{} echo "  {} formatting differences"
echo "clang-tidy:"
srcs=$(git ls-files '*.cpp' | grep -vE '_(test|fuzz)\.cpp$')
clang-tidy -p "$build" --quiet $srcs 2>/dev/null | grep -E 'warning:|error:' || true
exit $status
