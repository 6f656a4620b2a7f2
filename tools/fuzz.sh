#!/usr/bin/env bash
# Builds the libFuzzer targets (URL parser, window-state file reader) with clang in
# build-fuzz/ and runs each for 60 s (FUZZ_SECONDS to change); the URL corpus is seeded
# with the inputs of the web-platform-tests URL data. Not part of CI: run it with `make fuzz`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
shared="${QUENLO_SHARED_DIR:-$root/../shared}"
out="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
mkdir -p "$out/corpus" "$out/crashes"

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -I"$root")
clang++ "${flags[@]}" "$root/support/url_fuzz.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc) -o "$out/url_fuzz"

# Seed: every "input" and "base" of the URL test files, one file each.
python3 - "$shared/testdata/wpt" "$root/support/testdata" "$out/corpus" <<'PY'
import hashlib, json, os, sys
wpt, own, corpus = sys.argv[1:4]
for path in (os.path.join(wpt, "urltestdata.json"), os.path.join(own, "urltestdata.json")):
    for case in json.load(open(path, encoding="utf-8")):
        if not isinstance(case, dict):
            continue
        for key in ("input", "base"):
            value = case.get(key)
            if isinstance(value, str):
                data = value.encode("utf-8", "surrogatepass")
                name = hashlib.sha1(data).hexdigest()
                with open(os.path.join(corpus, name), "wb") as f:
                    f.write(data)
PY

cd "$out"
./url_fuzz -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/crashes/" corpus

# The window-state file reader, seeded with the state files of its tests.
clang++ "${flags[@]}" "$root/window_state/state_file_fuzz.cpp" "$root/window_state/state_file.cpp" \
  -o "$out/state_file_fuzz"
mkdir -p "$out/state_file_corpus"
cp "$root"/window_state/testdata/*.json "$out/state_file_corpus/"
./state_file_fuzz -max_total_time="$seconds" -max_len=8192 -artifact_prefix="$out/crashes/state_file-" \
  state_file_corpus
