#include "bridge/bridge.h"

#include <algorithm>
#include <utility>

#include "bridge/invoke_key.h"
#include "bridge/names.h"
#include "bridge/protocol.h"
#include "bridge/scripts.h"
#include "bridge/window_module.h"

namespace quenlo::bridge {

tl::expected<std::unique_ptr<Bridge>, std::string> Bridge::create(BridgeConfig config) {
  if (config.invoke_key.empty())
    return tl::unexpected(std::string("the bridge needs an invoke key"));
  if (!config.find_window || !config.post_to_main) {
    return tl::unexpected(std::string("the bridge needs a window lookup and the main loop"));
  }
  if (bridge_script(config.invoke_key, "main", "main").empty()) {
    return tl::unexpected(std::string("the invoke key cannot be written into a page script"));
  }

  DispatcherConfig dispatch;
  dispatch.invoke_key = config.invoke_key;
  dispatch.authority = config.authority;
  dispatch.service = config.service;
  dispatch.custom_schemes = {std::string(kIpcScheme)};
  dispatch.worker_threads = config.worker_threads;
  dispatch.modules = config.modules;
  dispatch.modules.push_back(std::make_shared<WindowModule>(config.find_window));
  for (const char* reserved : {"window-state", "dialog", "opener", "updater"}) {
    const bool supplied = std::any_of(config.modules.begin(), config.modules.end(),
                                      [&](const auto& m) { return m && m->name() == reserved; });
    if (!supplied) dispatch.modules.push_back(std::make_shared<ReservedModule>(reserved));
  }
  auto dispatcher = Dispatcher::create(std::move(dispatch));
  if (!dispatcher) return tl::unexpected(std::move(dispatcher.error()));
  return std::unique_ptr<Bridge>(new Bridge(std::move(config), std::move(*dispatcher)));
}

Bridge::Bridge(BridgeConfig config, std::unique_ptr<Dispatcher> dispatcher)
    : m_config(std::move(config)), m_dispatcher(std::move(dispatcher)) {}

std::vector<std::string> Bridge::page_scripts(std::string_view window_label,
                                              std::string_view webview_label) const {
  return {bridge_script(m_config.invoke_key, window_label, webview_label), drag_script()};
}

void Bridge::attach(platform::WebViewConfig& config, std::string_view window_label) {
  const std::string label = config.label;
  for (auto& script : page_scripts(window_label, label))
    config.user_scripts.push_back(std::move(script));
  config.uri_schemes.emplace_back(
      std::string(kIpcScheme),
      [this, label](const platform::SchemeRequest& request,
                    const std::shared_ptr<platform::SchemeResponder>& responder) {
        handle_scheme_request(label, request, responder);
      });
  // The web view does not say which frame posted a message. The handler therefore lives
  // in an isolated world of the main frame, reached only through the forwarder: a
  // message it receives comes from the main frame's page, the page the web view shows.
  config.world_scripts.push_back({std::string(kBridgeWorld), forwarder_script()});
  config.message_handlers.push_back(
      {std::string(kMessageHandler),
       [this, label](const std::string& message) { handle_message(label, message); },
       std::string(kBridgeWorld)});
}

platform::Window* Bridge::window_of_webview(std::string_view webview_label) const {
  platform::Window* window = m_config.find_window(webview_label);
  if (!window || window->webview().label() != webview_label) return nullptr;
  return window;
}

void Bridge::handle_scheme_request(std::string_view webview_label,
                                   const platform::SchemeRequest& request,
                                   const std::shared_ptr<platform::SchemeResponder>& responder) {
  // The web view runs this handler before it applies any CORS rule to the answer, so
  // nothing below may act before the request has passed every check.
  if (request.method == "OPTIONS") {
    responder->respond(options_response());
    return;
  }
  if (request.method != "POST") {
    responder->respond(plain_text_response(405, "only POST and OPTIONS are allowed"));
    return;
  }
  platform::Window* window = window_of_webview(webview_label);
  if (!window) {
    responder->respond(plain_text_response(500, "failed to acquire webview reference"));
    return;
  }
  auto call = parse_scheme_headers(request);
  if (!call) {
    responder->respond(plain_text_response(500, call.error()));
    return;
  }
  // The key and the authority are judged on the headers alone: a call that fails them
  // costs no more than its headers, and its body is never read.
  auto answer = std::make_shared<OnceResponder>(
      [responder](const Response& response) { responder->respond(to_scheme_response(response)); });
  switch (m_dispatcher->check_call(*window, window->webview(), call->request, *answer)) {
    case Dispatcher::Verdict::Dropped:
      // Answered all the same, so that the web view lets go of the request and its body.
      responder->respond(dropped_response());
      return;
    case Dispatcher::Verdict::Refused:
      return;
    case Dispatcher::Verdict::Admitted:
      break;
  }
  auto body = read_scheme_body(request, call->content_type);
  if (!body) {
    responder->respond(plain_text_response(body.error().status, body.error().text));
    return;
  }
  call->request.body = std::move(*body);
  m_dispatcher->route_call(*window, window->webview(), std::move(call->request), answer);
}

void Bridge::handle_message(std::string_view webview_label, std::string_view message) {
  platform::Window* window = window_of_webview(webview_label);
  if (!window) return;
  platform::WebView& webview = window->webview();
  // Only the main frame's page can post (see attach()), so the caller is the page the
  // web view shows.
  auto parsed = parse_fallback_message(message, webview.url());
  if (!parsed) {
    (void)webview.evaluate_script(console_error_script(parsed.error()));
    return;
  }
  const uint32_t callback = parsed->callback;
  const uint32_t error = parsed->error;
  auto answer = std::make_shared<OnceResponder>(
      [this, label = std::string(webview_label), callback, error](const Response& response) {
        // Any thread: the script is built here, evaluated on the main thread.
        std::string script = callback_script(callback, error, response);
        m_config.post_to_main([this, label, script = std::move(script)] {
          if (platform::Window* w = window_of_webview(label))
            (void)w->webview().evaluate_script(script);
        });
      });
  m_dispatcher->dispatch_call(*window, webview, std::move(*parsed), answer);
}

tl::expected<std::unique_ptr<Bridge>, std::string> make_service_bridge(ServiceBridgeConfig config) {
  auto key = make_invoke_key();
  if (!key) return tl::unexpected(std::move(key.error().message));
  auto authority = build_command_authority(config.service);
  if (!authority) return tl::unexpected(std::move(authority.error().message));
  BridgeConfig bridge;
  bridge.invoke_key = std::move(*key);
  bridge.authority = std::move(*authority);
  bridge.service = config.service;
  bridge.modules = std::move(config.modules);
  bridge.find_window = std::move(config.find_window);
  bridge.post_to_main = std::move(config.post_to_main);
  return Bridge::create(std::move(bridge));
}

}  // namespace quenlo::bridge
