// The page bridge as the application plugs it in: give it the invoke key, the command
// authority, the application URL, the services' modules and a way to find windows and
// reach the main thread; attach() then equips a web view's configuration with the page
// scripts, the "ipc" scheme handler and the "ipc" message handler.
//
// A call is judged cheapest first: the headers of a scheme request (the invoke key, the
// caller's origin, the authority's grant) before its body is read, the size of a body or
// message before it is parsed, its nesting before it is parsed into values. Every scheme
// request is answered, a dropped one too, so that WebKit never holds a request for the
// page's lifetime.
//
// Threads: create() on any thread; attach(), the scheme handler and the message handler
// run on the main thread. Answers may come from any thread: a scheme answer goes to the
// platform's responder (which carries it to the main thread), a fallback answer is
// posted to the main thread and evaluated in the page there.
// Ownership: the handlers attach() installs refer to the Bridge, which must outlive
// every web view it was attached to (the application owns both for the whole run).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bridge/authority.h"
#include "bridge/dispatch.h"
#include "bridge/module.h"
#include "platform/webview.h"
#include "platform/window.h"
#include "service/origin.h"

namespace quenlo::bridge {

struct BridgeConfig {
  std::string invoke_key;
  std::shared_ptr<const CommandAuthority> authority;
  service::ServiceOrigin service;  // whose pages are the program's own
  // The services' modules. The bridge adds its own "window" module, and a command-less
  // module for each reserved name ("window-state", "dialog", "opener", "updater") that
  // no service supplies.
  std::vector<std::shared_ptr<Module>> modules;
  // Main thread: the window with that label, or nullptr. Each window holds one web view,
  // labelled like the window.
  std::function<platform::Window*(std::string_view label)> find_window;
  // Any thread: queues a job on the main loop; false when the loop is gone.
  std::function<bool(std::function<void()>)> post_to_main;
  size_t worker_threads = 2;
};

// What the application knows at start-up; make_service_bridge() adds the rest.
struct ServiceBridgeConfig {
  service::ServiceOrigin service;  // the program's own pages, and the access table's pattern
  std::vector<std::shared_ptr<Module>> modules;
  std::function<platform::Window*(std::string_view label)> find_window;
  std::function<bool(std::function<void()>)> post_to_main;
};

class Bridge {
 public:
  // Fails on a missing key, authority, service origin or lookup, or two modules with one
  // name.
  static tl::expected<std::unique_ptr<Bridge>, std::string> create(BridgeConfig config);

  // The bridge script, then the drag handler, for a page of that window and web view.
  std::vector<std::string> page_scripts(std::string_view window_label,
                                        std::string_view webview_label) const;

  // Adds the page scripts (after any already there), the "ipc" scheme, and the "ipc"
  // message handler with its forwarder in the bridge's isolated world, to the
  // configuration of the web view in window `window_label`.
  void attach(platform::WebViewConfig& config, std::string_view window_label);

  // The two handlers attach() installs, for the web view labelled `webview_label`.
  void handle_scheme_request(std::string_view webview_label, const platform::SchemeRequest& request,
                             const std::shared_ptr<platform::SchemeResponder>& responder);
  void handle_message(std::string_view webview_label, std::string_view message);

  Dispatcher& dispatcher() { return *m_dispatcher; }

 private:
  Bridge(BridgeConfig config, std::unique_ptr<Dispatcher> dispatcher);
  // The window whose web view has this label, or nullptr.
  platform::Window* window_of_webview(std::string_view webview_label) const;

  BridgeConfig m_config;
  std::unique_ptr<Dispatcher> m_dispatcher;
};

// The program's bridge: draws this run's invoke key, builds the command authority for
// the service and creates the bridge. Any failure is a start-up failure.
tl::expected<std::unique_ptr<Bridge>, std::string> make_service_bridge(ServiceBridgeConfig config);

}  // namespace quenlo::bridge
