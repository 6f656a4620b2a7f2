/*
 * Builds the page scripts by copying embedded JavaScript templates and replacing their named
 * markers with values. Values that come from a caller are first checked for characters that would
 * end a single-quoted JavaScript string, and one bad value makes the whole result empty. The
 * shared constants go in unchecked. Nothing is kept between calls, so each call builds its script
 * anew.
 */
#include "bridge/scripts.h"

#include <map>
#include <string>

#include "bridge/names.h"
#include "bridge/protocol.h"
#include "bridge/resources.h"

namespace quenlo::bridge {
namespace {

// Rejects rather than escapes, so an accepted value reaches the script byte for byte. An empty
// value passes.
bool fits_single_quotes(std::string_view value) {
  // The two three-byte sequences are U+2028 and U+2029 in UTF-8, which JavaScript engines before
  // ES2019 treat as line ends inside a string literal.
  return value.find_first_of("'\\\n\r") == std::string_view::npos &&
         value.find("\xE2\x80\xA8") == std::string_view::npos &&
         value.find("\xE2\x80\xA9") == std::string_view::npos;
}

// Replaces each %%NAME%% marker in one pass, so a value can never form a new marker.
std::string fill(std::string_view text,
                 const std::map<std::string_view, std::string_view>& values) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find("%%", pos);
    if (start == std::string_view::npos) break;
    const size_t end = text.find("%%", start + 2);
    if (end == std::string_view::npos) break;
    const auto it = values.find(text.substr(start + 2, end - start - 2));
    // An unknown name stays in the output as written. Only its opening %% is passed over, because
    // its closing %% may open a real marker: with B known, "%%x%%B%%" gives "%%x" followed by B's
    // value.
    if (it == values.end()) {
      out.append(text.substr(pos, start + 2 - pos));
      pos = start + 2;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    out.append(it->second);
    pos = end + 2;
  }
  // Copies the tail after the last marker, including a %% that has no partner. At the end of the
  // text pos equals its size, for which substr gives an empty view.
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view window_label,
                          std::string_view webview_label) {
  if (!fits_single_quotes(invoke_key) || !fits_single_quotes(window_label) ||
      !fits_single_quotes(webview_label)) {
    return {};
  }
  // The map holds views, so this string must outlive the call to fill.
  const std::string max_message = std::to_string(kMaxBodyBytes);
  return fill(resources::kBridgeJs, {
                                        {"BRIDGE_OBJECT", kBridgeObject},
                                        {"PRESENCE_FLAG", kPresenceFlag},
                                        {"FORWARDER_OBJECT", kForwarderObject},
                                        {"IPC_SCHEME", kIpcScheme},
                                        {"CALLBACK_HEADER", kCallbackHeader},
                                        {"ERROR_HEADER", kErrorHeader},
                                        {"INVOKE_KEY_HEADER", kInvokeKeyHeader},
                                        {"RESULT_HEADER", kResultHeader},
                                        {"RESULT_DROPPED", kResultDropped},
                                        {"MESSAGE_EVENT", kMessageEvent},
                                        {"MAX_MESSAGE_BYTES", max_message},
                                        {"INVOKE_KEY_MEMBER", kInvokeKeyMember},
                                        {"SERIALIZE_HOOK", kSerializeHook},
                                        {"INVOKE_KEY", invoke_key},
                                        {"WINDOW_LABEL", window_label},
                                        {"WEBVIEW_LABEL", webview_label},
                                    });
}

std::string drag_script() {
  return fill(resources::kDragJs, {
                                      {"DRAG_ATTRIBUTE", kDragRegionAttribute},
                                      {"BRIDGE_OBJECT", kBridgeObject},
                                  });
}

// Leaves delivery at its default, so every message is passed on.
std::string forwarder_script() { return forwarder_script(kMessageHandler, kMessageEvent); }

std::string forwarder_script(std::string_view handler, std::string_view event, Delivery delivery) {
  if (!fits_single_quotes(handler) || !fits_single_quotes(event)) {
    return {};
  }
  // The delivery mode reaches the script as a word, "latest" or "each", which the template must
  // recognise.
  return fill(resources::kForwarderJs,
              {
                  {"MESSAGE_HANDLER", handler},
                  {"MESSAGE_EVENT", event},
                  {"DELIVERY", delivery == Delivery::kLatestPerTask ? "latest" : "each"},
              });
}

}  // namespace quenlo::bridge
