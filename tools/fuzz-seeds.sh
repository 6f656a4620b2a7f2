#!/usr/bin/env bash
# Writes the seed corpus of every libFuzzer target into OUT/<name>_corpus/ (url,
# state_file, bridge_protocol, bridge_message, manifest, minisign, unpack, app_link). Seeds already
# there are kept, so a corpus grown by earlier runs keeps what it found. The fuzz build
# (QUENLO_FUZZ=ON) runs this before its smoke tests; tools/fuzz.sh before its long runs.
#
#   tools/fuzz-seeds.sh OUT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=${1:?usage: fuzz-seeds.sh OUT}
mkdir -p "$out/crashes"
for name in url state_file bridge_protocol bridge_message manifest minisign unpack app_link; do
  mkdir -p "$out/${name}_corpus"
done

# The URL parser: every "input" and "base" of the URL test files, one file each.
python3 - "$root/testdata/wpt" "$root/support/testdata" "$out/url_corpus" <<'PY'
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

# The program's links: good ones and the refusals of its tests.
n=0
for link in 'com.quenlo.desktop:/callback?code=abc&state=xyz' 'com.quenlo.desktop:///a/../b#f' \
            'com.quenlo.desktop://other.example/x' 'com.quenlo.desktop:/%2F%2Fother.example/' \
            'com.quenlo.desktop:/%5Cx' 'com.quenlo.desktop:https://other.example/' \
            'javascript:alert(1)' 'com.quenlo.desktop:/a%0D%0Ab' 'com.quenlo.desktop:/caf%C3%A9'; do
  printf '%s' "$link" > "$out/app_link_corpus/seed-$((n += 1))"
done
printf 'com.quenlo.desktop:/a\xff\r\n' > "$out/app_link_corpus/seed-bytes"

# The window-state file reader: the state files of its tests.
cp "$root"/window_state/testdata/*.json "$out/state_file_corpus/"

# The page bridge: the "ipc" scheme request parser and the fallback message parser. The
# seeds cover good calls, wrong invoke keys, callers of other origins (opaque, data:,
# file:, odd ports), and, through the repeat form of bridge/fuzz_input.h ("head\x01" +
# two count bytes + "middle\x01tail"), bodies past the 1 MiB limit and nesting past the
# depth limit.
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

# The update chain: the manifests of the update tests, the development key and a
# signature made with it, and packages of every tar format.
printf '{"version":"v1.3.0","notes":"n","pub_date":"2024-05-01T10:00:00Z","platforms":{"linux-x86_64-app":{"url":"https://localhost/p.tar.gz","signature":"c2ln"}}}' \
  > "$out/manifest_corpus/platforms"
printf '{"name":"1.3.0-rc.1+7","url":"https://localhost/p.tar.gz","signature":"c2ln"}' \
  > "$out/manifest_corpus/single"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
{
  cat "$root/tools/dev-keys/quenlo-dev.pub"
  printf '\0'
  printf 'package' > "$scratch/p"
  minisign -S -s "$root/tools/dev-keys/quenlo-dev.key" -m "$scratch/p" -t "version:1.3.0" </dev/null >/dev/null 2>&1 \
    && cat "$scratch/p.minisig"
} > "$out/minisign_corpus/dev"
mkdir -p "$scratch/Quenlo/bin" && printf 'x' > "$scratch/Quenlo/bin/quenlo" && ln -s bin "$scratch/Quenlo/link"
for format in ustar pax gnu; do
  # A fixed time, so the seed is the same file at every run.
  tar --format="$format" --mtime=@0 -czf "$out/unpack_corpus/$format.tar.gz" -C "$scratch" Quenlo
done
