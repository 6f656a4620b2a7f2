#!/usr/bin/env bash
# The checks of the tree fail on planted violations and pass on clean code, so a rule that
# silently stopped checking shows here:
# - tools/check-includes.sh on a copy of the tree's layout with one planted include per
#   rule (a GTK header in navigation/, app/ from update/, a Linux-only header in each
#   subsystem, and one per direction the layer matrix forbids);
# - tools/lint.sh --files on planted files: one clang-format finding, one per clang-tidy
#   check family the project relies on (bugprone, performance, readability), and a clean
#   file.
# Usage: lint_checks_test.sh SOURCE-DIR BUILD-DIR
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# expect pass|fail|fail:MARKER NAME COMMAND...: fail:MARKER also wants MARKER in the output,
# so a planted finding counts only when the check it plants for is the one that fires.
expect() {
  local want=$1 name=$2
  shift 2
  local out rc marker=""
  out=$("$@" 2>&1)
  rc=$?
  if [[ $want == fail:* ]]; then
    marker=${want#fail:}
    want=fail
  fi
  if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -eq 0 ]; } ||
     { [ -n "$marker" ] && ! grep -qF -- "$marker" <<<"$out"; }; then
    echo "FAILED: $name: wanted $want, exit status $rc"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# --- include rules ----------------------------------------------------------------------
tree=$work/tree
mkdir -p "$tree"/{app,bridge,desktop,navigation,platform/gtk,service,support,update,window_state}
printf '#include <gtk/gtk.h>\n#include <linux/openat2.h>\n' > "$tree/platform/gtk/ok.cpp"
printf '#include "service/service.h"\n#include "app/application.h"\n' > "$tree/app/ok.cpp"
printf '#include "platform/files.h"\n#include "bridge/module.h"\n#include "service/origin.h"\n' > "$tree/update/ok.cpp"
printf '#include "tests/fake_platform.h"\n#include "tools/demo/demo_server.h"\n' > "$tree/update/ok_test.cpp"
printf '#include "desktop/service.h"\n#include "navigation/policy.h"\n' >> "$tree/app/ok.cpp"
printf '#include "support/url.h"\n' > "$tree/service/ok.cpp"
expect pass "a clean tree" "$src/tools/check-includes.sh" "$tree"
printf '#include <webkit2/webkit2.h>\n' > "$tree/navigation/planted.cpp"
expect fail "a WebKit header in navigation/" "$src/tools/check-includes.sh" "$tree"
rm "$tree/navigation/planted.cpp"
printf '#include "app/config.h"\n' > "$tree/update/planted.h"
expect fail "app/ included from update/" "$src/tools/check-includes.sh" "$tree"
rm "$tree/update/planted.h"
printf '#include <sys/random.h>\n' > "$tree/window_state/planted.cpp"
expect fail "a Linux-only header in window_state/" "$src/tools/check-includes.sh" "$tree"
rm "$tree/window_state/planted.cpp"
# Linux-only system headers: one planted in each subsystem, each a different header; POSIX
# headers and a test's own Linux-only header pass.
printf '#include <fcntl.h>\n#include <sys/stat.h>\n#include <unistd.h>\n' >> "$tree/update/ok.cpp"
printf '#include <sys/mount.h>\n' >> "$tree/update/ok_test.cpp"
expect pass "POSIX headers in update/, a Linux-only one in its test" "$src/tools/check-includes.sh" "$tree"
plant_linux_header() {
  local file=$1 header=$2
  printf '#include <%s>\n' "$header" > "$tree/$file"
  expect fail:"$file:1:" "<$header> in $file" "$src/tools/check-includes.sh" "$tree"
  rm "$tree/$file"
}
plant_linux_header update/planted.cpp sys/syscall.h
plant_linux_header update/planted.h linux/openat2.h
plant_linux_header app/planted.cpp sys/prctl.h
plant_linux_header bridge/planted.cpp sys/epoll.h
plant_linux_header desktop/planted.cpp sys/inotify.h
plant_linux_header navigation/planted.cpp sys/signalfd.h
plant_linux_header service/planted.cpp sys/mount.h
plant_linux_header window_state/planted.cpp sys/eventfd.h
plant_linux_header support/planted.cpp sys/sysmacros.h
# The layer matrix: one planted include per direction it forbids.
plant_layer() {
  local file=$1 include=$2 name=$3
  printf '#include "%s"\n' "$include" > "$tree/$file"
  expect fail:"$file:1:" "$name" "$src/tools/check-includes.sh" "$tree"
  rm "$tree/$file"
}
plant_layer desktop/planted.cpp navigation/policy.h "a subsystem reaching sideways (desktop/ into navigation/)"
plant_layer update/planted.h window_state/state_file.h "a subsystem reaching sideways (update/ into window_state/)"
plant_layer bridge/planted.cpp update/types.h "the bridge reaching up into a subsystem"
plant_layer service/planted.cpp bridge/module.h "service/ reaching up into the bridge"
plant_layer support/planted.cpp platform/files.h "support/ reaching up into platform/"
plant_layer platform/gtk/planted.cpp service/context.h "a platform backend reaching up into service/"
plant_layer update/planted.cpp tests/fake_platform.h "product code including test helpers"
expect pass "the tree clean again" "$src/tools/check-includes.sh" "$tree"

# --- formatting and clang-tidy -------------------------------------------------------------
files=$work/files
mkdir -p "$files"
cat > "$files/clean.cpp" <<'CPP'
#include <cstddef>

int first_or_zero(const int* values) { return values == nullptr ? 0 : values[0]; }
CPP
expect pass "a clean file" "$src/tools/lint.sh" --files "$build" "$files/clean.cpp"
cat > "$files/misformatted.cpp" <<'CPP'
int first_or_zero(const int* values) {   return values == nullptr ? 0 : values[0]; }
CPP
expect fail:clang-format-violations "a file off the format" "$src/tools/lint.sh" --files "$build" "$files/misformatted.cpp"
cat > "$files/moved.cpp" <<'CPP'
#include <string>
#include <utility>

std::size_t twice(std::string text) {
  std::string kept = std::move(text);
  return kept.size() + text.size();
}
CPP
expect fail:bugprone-use-after-move "a value read after it was moved" \
  "$src/tools/lint.sh" --files "$build" "$files/moved.cpp"
cat > "$files/braces.cpp" <<'CPP'
int sign(int value) {
  if (value < 0)
    return -1;
  else if (value > 0)
    return 1;
  for (int i = 0; i < value; ++i)
    value +=
        i;
  return 0;
}
CPP
expect fail:readability-braces-around-statements "a branch over three lines without braces" \
  "$src/tools/lint.sh" --files "$build" "$files/braces.cpp"
cat > "$files/copy.cpp" <<'CPP'
#include <string>
#include <vector>

std::size_t total(const std::vector<std::string>& names) {
  std::size_t sum = 0;
  for (const std::string name : names) sum += name.size();
  return sum;
}
CPP
expect fail:performance-for-range-copy "a copy per loop turn" \
  "$src/tools/lint.sh" --files "$build" "$files/copy.cpp"

[ "$failures" -eq 0 ] || exit 1
