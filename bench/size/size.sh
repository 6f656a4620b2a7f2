#!/usr/bin/env bash
# The program's size, and what each part of the code takes in it.
#
#   bench/size/size.sh [BUILD]      (default: build)
#
# Prints the size of BUILD/bin/quenlo (and of the update fetcher beside it) stripped as the bundle ships it (cmake/assemble_bundle.cmake
# strips it the same way), its sections, and the bytes of the functions and objects in it by
# where they come from, read off the unstripped program's symbol table: each subsystem's
# namespace (quenlo::update:: is update/, quenlo::url:: support/, ...), nlohmann::json, other
# std templates (std:: instantiations for the program's own types count here too), and the
# rest. Symbols do not cover everything: unwinding tables, relocations, the dynamic symbol
# table and string literals are in the section list only.
set -euo pipefail
build="${1:-build}"
program="$build/bin/quenlo"
if [ ! -x "$program" ]; then
  echo "size: no program at $program (build the quenlo target first)" >&2
  exit 2
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$tmp/quenlo" "$program"
stripped=$(stat -c %s "$tmp/quenlo")
printf 'stripped program: %d bytes (%s, %s)\n' "$stripped" "$program" \
  "$(grep -E '^CMAKE_BUILD_TYPE:|^QUENLO_BUILD_PROFILE:|^QUENLO_LTO:' "$build/CMakeCache.txt" 2>/dev/null \
     | sed 's/:[A-Z]*=/=/' | tr '\n' ' ' | sed 's/ $//')"
# The update fetcher ships beside it (update/fetch_process.h).
if [ -x "$build/bin/quenlo-fetch" ]; then
  strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$tmp/quenlo-fetch" \
    "$build/bin/quenlo-fetch"
  fetcher=$(stat -c %s "$tmp/quenlo-fetch")
  printf 'stripped update fetcher: %d bytes; both: %d bytes\n' "$fetcher" $((stripped + fetcher))
fi

echo
echo "sections (bytes in the file):"
size -A "$tmp/quenlo" | awk '$1 ~ /^\./ && $2 > 0 && $1 != ".bss" && $1 != ".tbss" { printf "  %-22s %9d\n", $1, $2 }'

echo
echo "functions and objects by origin (bytes):"
nm -S -C --defined-only "$program" | awk '
  function hex(s,    i, v) {
    v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  NF >= 4 && $3 !~ /^[bBU]$/ {
    size = hex($2)
    name = $0
    sub(/^[0-9a-f]+ [0-9a-f]+ . /, "", name)
    # Drop template arguments (innermost first) and the return type, keep the qualified name.
    while (gsub(/<[^<>]*>/, "", name) > 0) {}
    sub(/\(.*$/, "", name)
    n = split(name, words, " ")
    name = words[n]
    origin = "other (main, C runtime, unnamed)"
    if (name ~ /^nlohmann::/) origin = "nlohmann::json"
    else if (name ~ /^std::|^__gnu_cxx::|^__cxx/) origin = "std templates"
    else if (name ~ /^tl::/) origin = "tl::expected"
    else if (name ~ /^quenlo::/) {
      split(name, parts, "::")
      ns = parts[2]
      if (ns ~ /^(url|utf8|base64|z85|glob|http|semver|support|atomic_file|random)$/) origin = "support/"
      else if (ns == "platform") origin = "platform/"
      else if (ns == "build") origin = "build info"
      else origin = ns "/"
    }
    bytes[origin] += size
    total += size
  }
  END {
    for (o in bytes) printf "%d\t%s\n", bytes[o], o
    printf "%d\t%s\n", total, "(all symbols)"
  }' | sort -rn | awk -F'\t' '{ printf "  %-34s %9d\n", $2, $1 }'
