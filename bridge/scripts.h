// The scripts the bridge injects into pages: the bridge script (the bridge object, the
// presence flag and the "ipc" global), the drag handler, and the forwarder that carries
// fallback messages from the bridge script to the message handler. Their text lives in
// bridge/resources/*.js, embedded at build time; the names in bridge/names.h are filled
// in here, so the page side and the native side always agree.
//
// Threads: pure functions; any thread. Returned strings are owned by the caller.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::bridge {

// The bridge script for a page in the window `window_label`, web view `webview_label`.
// The key and labels must not contain quotes, backslashes or line breaks (a Z85 key
// and the program's labels never do); an unsuitable value yields an empty script.
std::string bridge_script(std::string_view invoke_key, std::string_view window_label,
                          std::string_view webview_label);

// The drag handler.
std::string drag_script();

// The forwarder, run in the bridge's isolated world (kBridgeWorld): it passes each
// message the bridge script hands over to the "ipc" message handler.
std::string forwarder_script();

// How a forwarder passes the page's messages on.
enum class Delivery {
  kEach,           // every message, in order
  kLatestPerTask,  // a state the page sets: the last message of each task of the page's
                   // event loop, at the task's end (the pace of the page's title)
};

// The same forwarder for another page script and handler of the program's own: each
// string carried by a DOM event `event` on the main frame's document goes to the message
// handler `handler` of the world the forwarder runs in, as `delivery` says. Both names
// must fit in single quotes (no quote, backslash or line break); otherwise the script is
// empty.
std::string forwarder_script(std::string_view handler, std::string_view event,
                             Delivery delivery = Delivery::kEach);

}  // namespace quenlo::bridge
