#!/usr/bin/env bash
# Builds the libFuzzer targets (URL parser, window-state file reader, bridge parsers, update
# chain: manifest reader, minisign readers, package unpacker) with clang in
# build-fuzz/ and runs each for 60 s (FUZZ_SECONDS to change); the URL corpus is seeded
# with the inputs of the web-platform-tests URL data. Not part of CI: run it with `make fuzz`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
# `tools/fuzz.sh update` builds and runs only the update chain's targets.
only="${1:-all}"
mkdir -p "$out/corpus" "$out/crashes"

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -I"$root")
cd "$out"
if [ "$only" = all ]; then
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
fi

# The update chain: the release-manifest reader, the minisign key and signature text
# readers, and the package unpacker. They are built against a build_config.h of their own
# (the values a development build has; the unpacker's limit is all they use).
mkdir -p "$out/generated/quenlo"
cat > "$out/generated/quenlo/build_config.h" <<'H'
#pragma once
namespace quenlo::build {
inline constexpr bool kDevelopmentBuild = true;
inline constexpr char kServiceHost[] = "localhost";
inline constexpr char kServicePort[] = "";
inline constexpr char kDevCertPem[] = "";
inline constexpr char kUpdaterPubkey[] = "";
inline constexpr unsigned long long kMaxPackageBytes = 256ULL << 20;
const char* version() noexcept;
}  // namespace quenlo::build
H
update_flags=("${flags[@]}" -I"$out/generated")
clang++ "${update_flags[@]}" "$root/update/manifest_fuzz.cpp" "$root/update/manifest.cpp" \
  "$root/update/types.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc libsodium) -o "$out/manifest_fuzz"
clang++ "${update_flags[@]}" "$root/update/minisign_fuzz.cpp" "$root/update/verify.cpp" \
  "$root/update/types.cpp" "$root/support/base64.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc libsodium) -o "$out/minisign_fuzz"
clang++ "${update_flags[@]}" "$root/update/unpack_fuzz.cpp" "$root/update/install.cpp" \
  "$root/update/root_install.cpp" "$root/update/privileged.cpp" "$root/update/verify.cpp" \
  "$root/update/types.cpp" "$root/support/base64.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc libsodium libarchive) -lpthread -o "$out/unpack_fuzz"

# Seeds: the manifests of the update tests, the development key and a signature made
# with it, and packages of every tar format. Crash inputs kept as regression cases live in
# update/testdata/fuzz/<target>/ and are run first.
mkdir -p "$out/manifest_corpus" "$out/minisign_corpus" "$out/unpack_corpus"
printf '{"version":"v1.3.0","notes":"n","pub_date":"2024-05-01T10:00:00Z","platforms":{"linux-x86_64-app":{"url":"https://localhost/p.tar.gz","signature":"c2ln"}}}' \
  > "$out/manifest_corpus/platforms"
printf '{"name":"1.3.0-rc.1+7","url":"https://localhost/p.tar.gz","signature":"c2ln"}' \
  > "$out/manifest_corpus/single"
{
  cat "$root/tools/dev-keys/quenlo-dev.pub"
  printf '\0'
  scratch="$(mktemp -d)"
  printf 'package' > "$scratch/p"
  minisign -S -s "$root/tools/dev-keys/quenlo-dev.key" -m "$scratch/p" -t "version:1.3.0" </dev/null >/dev/null 2>&1 \
    && cat "$scratch/p.minisig"
  rm -rf "$scratch"
} > "$out/minisign_corpus/dev"
scratch="$(mktemp -d)"
mkdir -p "$scratch/Quenlo/bin" && printf 'x' > "$scratch/Quenlo/bin/quenlo" && ln -s bin "$scratch/Quenlo/link"
for format in ustar pax gnu; do
  tar --format="$format" -czf "$out/unpack_corpus/$format.tar.gz" -C "$scratch" Quenlo
done
rm -rf "$scratch"
for target in manifest minisign unpack; do
  regressions="$root/update/testdata/fuzz/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    ./"${target}_fuzz" "$regressions"/*
  fi
  ./"${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/${target}-" "${target}_corpus"
done
