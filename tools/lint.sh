#!/usr/bin/env bash
# `make lint`: the formatting check (clang-format --dry-run --Werror, .clang-format) on every
# C++ file of the repository, then clang-tidy with the project's checks (.clang-tidy) on the
# program's own sources, using the compile commands of the build folder. Fails when either
# finds anything, listing every finding.
#
#   tools/lint.sh [build-folder]               the whole repository
#   tools/lint.sh --files BUILD FILE...        only these files (the lint test plants files)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=${JOBS:-$(nproc)}

if [ "${1:-}" = "--files" ]; then
  build=$2
  shift 2
  format_files=("$@")
  tidy_files=("$@")
else
  build=${1:-build}
  cd "$root"
  mapfile -t format_files < <(git ls-files '*.cpp' '*.h')
  # Tests and fuzz targets are formatted but not tidied: they are many, and the checks are
  # about the program's own code.
  mapfile -t tidy_files < <(git ls-files '*.cpp' | grep -vE '_(test|fuzz)\.cpp$|^tests/|^bench/')
fi
[ -d "$build" ] && build=$(cd "$build" && pwd)

status=0
echo "clang-format: ${#format_files[@]} files"
# Each file is checked against the .clang-format above it; a file outside the repository
# (a planted one) is checked against the repository's own.
if ! clang-format --dry-run --Werror --style="file:$root/.clang-format" "${format_files[@]}"; then
  echo "clang-format: files differ from .clang-format; run: clang-format -i \$(git ls-files '*.cpp' '*.h')"
  status=1
fi

echo "clang-tidy: ${#tidy_files[@]} files"
tidy_one() {
  local file=$1 build=$2 root=$3
  local args=(--quiet --config-file="$root/.clang-tidy" --warnings-as-errors='*')
  if [ -f "$build/compile_commands.json" ] &&
     grep -qF "\"file\": \"$(realpath "$file")\"" "$build/compile_commands.json"; then
    clang-tidy "${args[@]}" -p "$build" "$file" 2>/dev/null
  else
    clang-tidy "${args[@]}" "$file" -- -std=c++20 -I"$root" -I"$build/generated" 2>/dev/null
  fi
}
export -f tidy_one
if ! printf '%s\0' "${tidy_files[@]}" |
     xargs -0 -I{} -P "$jobs" bash -c 'tidy_one "$1" "$2" "$3"' _ {} "$build" "$root"; then
  echo "clang-tidy: findings above"
  status=1
fi
exit "$status"
