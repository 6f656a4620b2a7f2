#!/usr/bin/env bash
# Builds the libFuzzer targets (URL parser, window-state file reader, bridge parsers, update
# chain: manifest reader, minisign readers, package unpacker) with clang in build-fuzz/ and
# runs each for 60 s (FUZZ_SECONDS to change: `FUZZ_SECONDS=600 make fuzz` runs each for ten
# minutes); the URL corpus is seeded with the inputs of the web-platform-tests URL data.
# Findings land in build-fuzz/crashes/. Not part of CI: run it with `make fuzz`.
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
  "$root/platform/posix/user_folders.cpp" -o "$out/state_file_fuzz"
mkdir -p "$out/state_file_corpus"
cp "$root"/window_state/testdata/*.json "$out/state_file_corpus/"
./state_file_fuzz -max_total_time="$seconds" -max_len=8192 -artifact_prefix="$out/crashes/state_file-" \
  state_file_corpus

# The page bridge: the "ipc" scheme request parser and the fallback message parser. The
# seeds cover good calls, wrong invoke keys, callers of other origins (opaque, data:,
# file:, odd ports), and, through the repeat form of bridge/fuzz_input.h ("head\x01" +
# two count bytes + "middle\x01tail"), bodies past the 1 MiB limit and nesting past the
# depth limit.
for target in protocol message; do
  clang++ "${flags[@]}" "$root/bridge/${target}_fuzz.cpp" "$root/bridge/protocol.cpp" "$root/support/url.cpp" \
    "$root/support/utf8.cpp" \
    $(pkg-config --cflags --libs icu-uc) -o "$out/bridge_${target}_fuzz"
  mkdir -p "$out/bridge_${target}_corpus"
done
headers() {  # path, key, origin
  printf '%s\nContent-Type: application/json\nOrigin: %s\nQuenlo-Callback: 1\nQuenlo-Error: 2\nQuenlo-Invoke-Key: %s\n\n' "$1" "$3" "$2"
}
key=abcdefghij0123456789
pc="$out/bridge_protocol_corpus"
{ headers /plugin%3Awindow%7Cstart_dragging "$key" https://localhost; printf '{"a":[1,{"b":null}]}'; } > "$pc/seed"
{ headers /plugin%3Awindow%7Cstart_dragging AAAAAAAAAAAAAAAAAAAA https://localhost; printf '{}'; } > "$pc/wrong-key"
for origin in null 'data:text/html,x' 'file:///etc/passwd' 'https://localhost:99999' 'https://evil.test' \
              'blob:https://localhost/1' 'https://xn--nxa.test' 'quenlo://localhost'; do
  { headers /plugin%3Adialog%7Cmessage "$key" "$origin"; printf '{"message":"hi"}'; } \
    > "$pc/origin-$(printf '%s' "$origin" | sha1sum | cut -c1-8)"
done
# 255 * 9 repeats of 1 KiB: a body past the limit; 255 * 2 repeats of "[": past the depth limit.
{ headers /plugin%3Awindow%7Cstart_dragging "$key" https://localhost; printf '"\x01\xff\x08'; head -c 1024 /dev/zero | tr '\0' 'a'; printf '\x01"'; } \
  > "$pc/huge"
{ headers /plugin%3Awindow%7Cstart_dragging "$key" https://localhost; printf '\x01\xff\x01[\x01'; } > "$pc/deep"
{ headers /plugin%3Awindow%7Cstart_dragging "$key" https://localhost; printf '\x01\x7f\x00[\x01\x01\x7f\x00]\x01'; } > "$pc/deep-closed"
mc="$out/bridge_message_corpus"
printf '{"cmd":"plugin:window|start_dragging","callback":1,"error":2,"options":{"headers":{"a":"b"}},"payload":{},"__QUENLO_INVOKE_KEY__":"k"}' \
  > "$mc/seed"
printf '{"cmd":"plugin:window|start_dragging","callback":1,"error":2,"options":{},"payload":\x01\xff\x01[\x01,"__QUENLO_INVOKE_KEY__":"k"}' \
  > "$mc/deep"
{ printf '{"cmd":"plugin:window|start_dragging","callback":1,"error":2,"payload":"\x01\xff\x08'; head -c 1024 /dev/zero | tr '\0' 'a'; \
  printf '\x01","__QUENLO_INVOKE_KEY__":"AAAAAAAAAAAAAAAAAAAA"}'; } > "$mc/huge"
./bridge_protocol_fuzz -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=4096 \
  -artifact_prefix="$out/crashes/bridge_protocol-" bridge_protocol_corpus
./bridge_message_fuzz -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=4096 \
  -artifact_prefix="$out/crashes/bridge_message-" bridge_message_corpus
fi

# The update chain: the release-manifest reader, the minisign key and signature text
# readers, and the package unpacker. They are built against a build_config.h of their own
# (the values a development build has; the unpacker's limit is all they use).
mkdir -p "$out/generated/quenlo"
cat > "$out/generated/quenlo/build_config.h" <<'H'
#pragma once
namespace quenlo::build {
inline constexpr char kApplicationId[] = "com.quenlo.desktop";
inline constexpr bool kDevelopmentBuild = true;
inline constexpr char kServiceHost[] = "localhost";
inline constexpr char kServicePort[] = "";
inline constexpr char kDevCertPem[] = "";
inline constexpr char kUpdaterPubkey[] = "";
inline constexpr unsigned long long kMaxPackageBytes = 256ULL << 20;
inline const char* version() noexcept { return "0.0.0-fuzz"; }
}  // namespace quenlo::build
H
update_flags=("${flags[@]}" -I"$out/generated")
clang++ "${update_flags[@]}" "$root/update/manifest_fuzz.cpp" "$root/update/manifest.cpp" \
  "$root/update/types.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc libsodium) -o "$out/manifest_fuzz"
clang++ "${update_flags[@]}" "$root/update/minisign_fuzz.cpp" "$root/update/verify.cpp" \
  "$root/update/types.cpp" "$root/support/base64.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  "$root/support/utf8.cpp" $(pkg-config --cflags --libs icu-uc libsodium) -o "$out/minisign_fuzz"
clang++ "${update_flags[@]}" "$root/update/unpack_fuzz.cpp" "$root/update/install.cpp" "$root/update/unpack.cpp" \
  "$root/update/root_install.cpp" "$root/update/privileged.cpp" "$root/update/verify.cpp" \
  "$root/update/bundle.cpp" "$root/update/checker.cpp" "$root/update/manifest.cpp" \
  "$root/support/http_client.cpp" "$root/platform/posix/user_folders.cpp" "$root/support/utf8.cpp" \
  "$root/support/random.cpp" "$root/platform/linux/files.cpp" "$root/platform/posix/process.cpp" \
  "$root/update/types.cpp" "$root/support/base64.cpp" "$root/support/semver.cpp" "$root/support/url.cpp" \
  $(pkg-config --cflags --libs icu-uc libsodium libarchive libcurl) -lpthread -o "$out/unpack_fuzz"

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
