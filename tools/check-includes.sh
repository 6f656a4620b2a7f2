#!/usr/bin/env bash
# The include rules of the tree at $1 (default: this repository), failing with every
# offending line:
# - only the GTK backend includes GTK, GLib, GIO or WebKit headers (and the update
#   fetcher's proxy lookup, platform/linux/gio_proxy_resolver.cpp, GIO's): everything else
#   sees the interfaces in platform/ and support/ (tests/desktop_bus/ holds test tools that
#   play the desktop's services on the bus and another application's window; bench/startup/
#   measures the bare toolkit);
# - nothing outside app/ includes app/: the subsystems sit below the application and reach
#   it through service/;
# - the subsystems (app, bridge, desktop, navigation, service, update, window_state) and
#   the floor below them (support) include no Linux-only system header (linux/...,
#   sys/syscall.h, sys/prctl.h, sys/mount.h, sys/inotify.h, sys/epoll.h, ...: the list
#   below): those belong to the platform backends, which a macOS backend fills with its own;
# - each folder of the program includes only the folders below it (the matrix below): the
#   subsystems sit side by side on bridge/ (the modules they offer pages), service/,
#   platform/ and support/, and none reaches sideways into another (desktop/ into
#   navigation/, say); only app/ sees them all. Test code (x_test.cpp, x_fuzz.cpp,
#   x_testing.h, testing.h, test_fixture.h) may also include tests/ and tools/.
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
status=0
search() {
  grep -rnE "$1" --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.cc' \
    "${@:2}" 2>/dev/null
}
existing() {
  for d in "$@"; do [ -d "$d" ] && echo "$d"; done
}

hits=$(search '#\s*include\s*[<"](gtk/|gdk/|glib|gio/|webkit2?/|WebKit|libsoup|JavaScriptCore|jsc/)' \
  $(existing app bridge desktop navigation service support update window_state tools tests platform) \
  | grep -vE '^platform/gtk/|^platform/linux/gio_proxy_resolver\.cpp:|^tests/desktop_bus/')
if [ -n "$hits" ]; then
  echo "GTK, GLib or WebKit headers outside platform/gtk/:"
  echo "$hits"
  status=1
fi

hits=$(search '#\s*include\s*"app/' \
  $(existing bridge desktop navigation service support update window_state platform tools))
if [ -n "$hits" ]; then
  echo "app/ included outside app/ (services reach the application through service/):"
  echo "$hits"
  status=1
fi

# Linux-only system headers: the kernel's own (linux/, asm/), the calls no other system
# has (namespaces, prctl, mounts, inotify, epoll, signalfd, eventfd, timerfd, fanotify,
# pidfd, sendfile, raw syscall numbers, getrandom) and glibc's Linux-only extras.
# POSIX headers (fcntl.h, unistd.h, sys/stat.h, ...) are fine anywhere.
linux_only='linux/|asm/|sched\.h|sys/(syscall|random|prctl|mount|inotify|signalfd|epoll|eventfd|timerfd|fanotify|pidfd|sendfile|personality|sysinfo|vfs|statfs|fsuid|auxv|klog|sysmacros|capability|xattr)\.h|mntent\.h|pty\.h|malloc\.h'
hits=$(search "#\\s*include\\s*<($linux_only)" \
  $(existing app bridge desktop navigation service support update window_state) \
  | grep -vE '_test\.cpp:|_fuzz\.cpp:')
if [ -n "$hits" ]; then
  echo "Linux-only headers outside platform/:"
  echo "$hits"
  status=1
fi

# Which folder may include which, besides itself.
declare -A may_include=(
  [support]=""
  [platform]="support"
  [service]="platform support"
  [bridge]="service platform support"
  [navigation]="bridge service platform support"
  [update]="bridge service platform support"
  [window_state]="bridge service platform support"
  [desktop]="bridge service platform support"
  [app]="bridge navigation update window_state desktop service platform support"
)
known=" ${!may_include[*]} tests tools bench "
hits=$(search '#\s*include\s*"[a-z_]+/' $(existing "${!may_include[@]}") |
  while IFS= read -r line; do
    file=${line%%:*}
    from=${file%%/*}
    target=$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"$line")
    [ "$target" = "$from" ] && continue
    [[ $known == *" $target "* ]] || continue
    [[ " ${may_include[$from]} " == *" $target "* ]] && continue
    if [[ $target == tests || $target == tools ]] &&
       [[ $file =~ (_test\.cpp|_fuzz\.cpp|_testing\.h|/testing\.h|/test_fixture\.h)$ ]]; then
      continue
    fi
    echo "$line   ($from/ may include only: ${may_include[$from]:-nothing else})"
  done)
if [ -n "$hits" ]; then
  echo "includes across the layers (a subsystem reaching sideways or a floor reaching up):"
  echo "$hits"
  status=1
fi

[ "$status" -eq 0 ] && echo "include rules hold"
exit "$status"
