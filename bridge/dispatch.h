// dispatch_call: the one road of every page call, whichever transport carried it. It
// classifies the caller, checks the invoke key, asks the command authority and routes
// the call to the module that owns the command. The checks need nothing but the call's
// headers, so a transport that has not read the body yet runs them first (check_call)
// and reads the body only for a call they admit (route_call).
//
// Threads: dispatch_call runs on the main thread (the web view's handlers call it). A
// module answers through the responder at once or later from a worker; the responder
// passes on at most one answer, from any thread. The Dispatcher is built once and its
// configuration never changes; the channel store is internally locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bridge/authority.h"
#include "bridge/module.h"
#include "bridge/protocol.h"
#include "bridge/worker_pool.h"
#include "platform/window.h"
#include "support/url.h"

namespace quenlo::bridge {

// A Responder that hands the first answer to a function and ignores the rest.
class OnceResponder final : public Responder {
 public:
  explicit OnceResponder(std::function<void(Response)> deliver) : m_deliver(std::move(deliver)) {}
  void respond(Response response) override;

 private:
  std::mutex m_mutex;
  std::function<void(Response)> m_deliver;  // guarded by m_mutex; emptied by the first answer
};

// Data a command queued for a page-side channel, fetched by the reserved channel-fetch
// command. No command of this program queues any; the store is here so the fetch
// command answers as pages expect.
class ChannelStore {
 public:
  void put(uint32_t id, std::string bytes);
  std::optional<std::string> take(uint32_t id);

 private:
  std::mutex m_mutex;
  std::map<uint32_t, std::string> m_data;  // guarded by m_mutex
};

struct DispatcherConfig {
  std::string invoke_key;
  std::shared_ptr<const CommandAuthority> authority;
  // Where the program's own pages live: the service's origin.
  service::ServiceOrigin service;
  // Custom schemes registered for the web view; a caller on one of them is local.
  std::vector<std::string> custom_schemes{"ipc"};
  std::vector<std::shared_ptr<Module>> modules;
  size_t worker_threads = 2;
};

class Dispatcher {
 public:
  // Fails without the service's origin or authority, or when two modules share a name.
  static tl::expected<std::unique_ptr<Dispatcher>, std::string> create(DispatcherConfig config);

  // Local when the caller is on the program's own asset origin, on the service's origin
  // (the application URL's scheme, host and port), or on one of the custom schemes;
  // otherwise remote.
  CallerContext classify(std::string_view caller_url) const;

  enum class Verdict {
    Dropped,   // the invoke key did not match: nothing was answered, and nothing may be
    Refused,   // the authority refused the call: the refusal has been answered
    Admitted,  // route_call may run it
  };

  // Main thread. The checks that need no body, in order: the invoke key, then the
  // command authority. `window` holds `webview`, the page that made the call; the body
  // of `request` is not looked at.
  Verdict check_call(platform::Window& window, platform::WebView& webview,
                     const BridgeRequest& request, Responder& responder);

  // Main thread. Runs a call that check_call admitted: the channel fetch, the program's
  // own commands, or the module that owns the command.
  void route_call(platform::Window& window, platform::WebView& webview, BridgeRequest request,
                  const std::shared_ptr<Responder>& responder);

  // Main thread. check_call, then route_call for an admitted call.
  void dispatch_call(platform::Window& window, platform::WebView& webview, BridgeRequest request,
                     const std::shared_ptr<Responder>& responder);

  ChannelStore& channels() { return m_channels; }
  WorkerPool& workers() { return m_workers; }

 private:
  explicit Dispatcher(DispatcherConfig config);
  bool invoke_key_matches(std::string_view key) const;

  const DispatcherConfig m_config;
  std::map<std::string, std::shared_ptr<Module>, std::less<>> m_modules;
  ChannelStore m_channels;
  WorkerPool m_workers;
};

}  // namespace quenlo::bridge
