#!/usr/bin/env bash
# Builds the libFuzzer targets (URL parser, window-state file reader, bridge parsers) with clang in
# build-fuzz/ and runs each for 60 s (FUZZ_SECONDS to change); the URL corpus is seeded
# with the inputs of the web-platform-tests URL data. Not part of CI: run it with `make fuzz`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
mkdir -p "$out/corpus" "$out/crashes"

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -I"$root")
clang++ "${flags[@]}" "$root/support/url_fuzz.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc) -o "$out/url_fuzz"

# Seed: every "input" and "base" of the URL test files, one file each.
python3 - "$root/testdata/wpt" "$root/support/testdata" "$out/corpus" <<'PY'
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

# The page bridge: the "ipc" scheme request parser and the fallback message parser.
for target in protocol message; do
  clang++ "${flags[@]}" "$root/bridge/${target}_fuzz.cpp" "$root/bridge/protocol.cpp" "$root/support/url.cpp" \
    $(pkg-config --cflags --libs icu-uc) -o "$out/bridge_${target}_fuzz"
  mkdir -p "$out/bridge_${target}_corpus"
done
printf '/plugin%%3Awindow%%7Cstart_dragging\nContent-Type: application/json\nOrigin: https://localhost\nQuenlo-Callback: 1\nQuenlo-Error: 2\nQuenlo-Invoke-Key: abcdefghij0123456789\n\n{"a":[1,{"b":null}]}' \
  > "$out/bridge_protocol_corpus/seed"
printf '{"cmd":"plugin:window|start_dragging","callback":1,"error":2,"options":{"headers":{"a":"b"}},"payload":{},"__QUENLO_INVOKE_KEY__":"k"}' \
  > "$out/bridge_message_corpus/seed"
./bridge_protocol_fuzz -max_total_time="$seconds" -max_len=8192 -artifact_prefix="$out/crashes/bridge_protocol-" \
  bridge_protocol_corpus
./bridge_message_fuzz -max_total_time="$seconds" -max_len=8192 -artifact_prefix="$out/crashes/bridge_message-" \
  bridge_message_corpus
