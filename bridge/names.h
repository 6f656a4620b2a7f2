// The names pages see: the bridge's globals, its HTTP headers, the members of fallback
// messages and the drag-region attribute. The page scripts are generated from these
// constants (bridge/scripts.cpp substitutes them into bridge/resources/*.js), so the
// native side and the injected scripts cannot disagree. A service page that marks its
// own drag regions uses kDragRegionAttribute.
//
// Threads: constants; any thread.
#pragma once

#include <string_view>

#include "platform/script_world.h"

namespace quenlo::bridge {

// The page's globals are named so that no page script can declare them: none is a
// JavaScript identifier, so a page's own `let`, `var`, `function` or `class` of any name
// never meets one of them (pages reach them as window['quenlo:bridge']).
// The read-only global object holding invoke, transformCallback and the rest.
inline constexpr std::string_view kBridgeObject = "quenlo:bridge";
// The read-only global boolean, true, defined before the bridge object.
inline constexpr std::string_view kPresenceFlag = "quenlo:bridge-present";
// The read-only global object whose postMessage hands a fallback message to the
// forwarder (the page's side of the "ipc" message handler).
inline constexpr std::string_view kForwarderObject = "quenlo:ipc";

// The URL scheme and the script message handler that carry calls.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kMessageHandler = "ipc";
// The message handler lives in the program's isolated script world, where only the
// program's own scripts run and the forwarder, the one of them that posts to this handler,
// runs in the main frame only; the bridge script hands the forwarder each message as the
// detail of this DOM event on the document. Frames other than the main frame (and their
// scripts) can reach neither the world nor the main frame's document.
inline constexpr std::string_view kBridgeWorld = platform::kProgramWorld;
inline constexpr std::string_view kMessageEvent = "quenlo-ipc-message";

// Request and response headers of the "ipc" scheme.
inline constexpr std::string_view kCallbackHeader = "Quenlo-Callback";
inline constexpr std::string_view kErrorHeader = "Quenlo-Error";
inline constexpr std::string_view kInvokeKeyHeader = "Quenlo-Invoke-Key";
inline constexpr std::string_view kChannelIdHeader = "Quenlo-Channel-Id";
inline constexpr std::string_view kResultHeader = "Quenlo-Result";
// The result header's value on the answer to a dropped call: no result will ever come.
inline constexpr std::string_view kResultDropped = "dropped";

// The member of a fallback message that carries the invoke key.
inline constexpr std::string_view kInvokeKeyMember = "__QUENLO_INVOKE_KEY__";
// The reserved module of the channel-fetch command: "plugin:__QUENLO_CHANNEL__|fetch".
inline constexpr std::string_view kChannelModule = "__QUENLO_CHANNEL__";
inline constexpr std::string_view kChannelFetchKey = "plugin:__QUENLO_CHANNEL__|fetch";
// An object with a function under this member is sent as that function's result.
inline constexpr std::string_view kSerializeHook = "__QUENLO_TO_IPC__";

// The attribute that marks elements from which a press drags the window.
inline constexpr std::string_view kDragRegionAttribute = "data-quenlo-drag-region";

// The program's own asset scheme and host. No asset is served, but a page under this
// origin would count as one of the program's own.
inline constexpr std::string_view kAssetScheme = "quenlo";
inline constexpr std::string_view kAssetHost = "localhost";

}  // namespace quenlo::bridge
