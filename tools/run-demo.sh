#!/usr/bin/env bash
# `make run`: Quenlo on the bundled demo service.
#
#   tools/run-demo.sh BUILD
#
# Starts the demo service (BUILD/bin/quenlo-demo) in the background, then:
# - with a display ($DISPLAY set): runs Quenlo in the foreground and stops the demo
#   service when it exits;
# - without one: starts a private X server (Xvfb), a D-Bus session and a window manager,
#   runs Quenlo there with a throw-away home folder, waits until the start page has
#   painted, saves a screenshot to BUILD/quenlo-screenshot.png, prints its path and stops
#   everything.
set -euo pipefail

build="${1:-build}"
build="$(cd "$build" && pwd)"
demo="$build/bin/quenlo-demo"
app="$build/bin/quenlo"
config="$build/generated/quenlo/build_config.h"

fail() {
  echo "run-demo: $*" >&2
  exit 1
}

[ -x "$demo" ] || fail "$demo is not built"
[ -x "$app" ] || fail "$app is not built"
[ -f "$config" ] || fail "$config is missing: configure the build first"

setting() { sed -n "s/^inline constexpr char $1\[\] = \"\(.*\)\";/\1/p" "$config"; }
host="$(setting kServiceHost)"
port="$(setting kServicePort)"
cert="$(sed -n 's/^QUENLO_DEV_CERT:FILEPATH=//p' "$build/CMakeCache.txt")"
if [ "$host" != "localhost" ] || [ -z "$port" ] || [ ! -f "$cert" ]; then
  fail "this build talks to https://$host/; make run needs a development build (the default)"
fi
base="https://localhost:$port"

tmp="$(mktemp -d /tmp/quenlo-run.XXXXXX)"
pids=()
cleanup() {
  local pid
  # Last started, first stopped: Quenlo, then the window manager, the bus, the X server
  # and the demo service.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A harness request: kept out of the demo service's request log.
control() {
  curl --silent --show-error --noproxy '*' --cacert "$cert" -H 'X-Demo-Control: 1' "$@"
}

"$demo" --port "$port" --quiet >"$tmp/demo.log" 2>&1 &
pids+=($!)
demo_pid=$!
for _ in $(seq 100); do
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo service did not start: $(cat "$tmp/demo.log")"
  control -o /dev/null "$base/requests" 2>/dev/null && break
  sleep 0.1
done
echo "run-demo: demo service at $base/"

if [ -n "${DISPLAY:-}" ]; then
  status=0
  "$app" || status=$?
  exit "$status"
fi

# No display: a private one.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n1 "$tmp/display")"
unset WAYLAND_DISPLAY XAUTHORITY SESSION_MANAGER

dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus" >"$tmp/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus" ] && break; sleep 0.1; done
[ -s "$tmp/bus" ] || fail "dbus-daemon did not start: $(cat "$tmp/dbus.log")"
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus")"
export DBUS_SESSION_BUS_ADDRESS

openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done

# A throw-away home, so the screenshot shows a first launch whatever ran before.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 GDK_BACKEND=x11
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$HOME/Downloads"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

"$app" >"$tmp/quenlo.log" 2>&1 &
pids+=($!)
app_pid=$!
echo "run-demo: Quenlo started on $DISPLAY (no display was set)"

# The start page reports "loaded" once its first frame is painted.
loaded=""
for _ in $(seq 24); do
  kill -0 "$app_pid" 2>/dev/null || fail "Quenlo exited early: $(cat "$tmp/quenlo.log")"
  code="$(control -o /dev/null -w '%{http_code}' "$base/report/loaded?wait=5000" || true)"
  if [ "$code" = "200" ]; then loaded=1; break; fi
done
[ -n "$loaded" ] || fail "the start page did not load within two minutes: $(cat "$tmp/quenlo.log")"

screenshot="$build/quenlo-screenshot.png"
import -window root "$screenshot"
echo "run-demo: the start page has loaded; screenshot: $screenshot"
exit 0
