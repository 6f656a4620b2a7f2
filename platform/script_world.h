// The one isolated script world of the program's own scripts: the bridge's and the unread
// count's forwarders, the back-and-forward gestures' listener and the frames' origin
// reports all run there, each posting to a message handler of its own. The page's scripts
// never run in it and cannot reach it. One world rather than one for each script, because
// the engine makes every world its own global object in every frame at every load, and
// that garbage made the web process grow by hundreds of kilobytes a navigation (see
// bench/README.md, "Navigation soak").
//
// Threads: constants; any thread.
#pragma once

namespace quenlo::platform {

inline constexpr char kProgramWorld[] = "quenlo";

}  // namespace quenlo::platform
