#!/usr/bin/env bash
# Only the GTK backend may include GTK, GLib, GIO or WebKit headers: everything else sees
# the interfaces in platform/ and support/. (tests/desktop_bus/ is a test tool that plays
# desktop services on the bus.) Fails listing every offending line.
set -uo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rnE '#\s*include\s*[<"](gtk/|gdk/|glib|gio/|webkit2?/|WebKit|libsoup|JavaScriptCore|jsc/)' \
  --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.cc' \
  app bridge navigation support update window_state tools tests platform 2>/dev/null \
  | grep -vE '^platform/gtk/|^bench/startup/|^tests/desktop_bus/')
if [ -n "$hits" ]; then
  echo "GTK, GLib or WebKit headers outside platform/gtk/:"
  echo "$hits"
  exit 1
fi
echo "include rule holds"
