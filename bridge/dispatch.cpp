/*
 * Decides whether a page call may run and gets the admitted ones answered. dispatch_call lends the
 * request to check_call and moves it into route_call only on an Admitted verdict. route_call
 * answers channel fetches from the ChannelStore and looks up other module commands in a map that
 * create fills before it hands out the Dispatcher. Errors found here go back through the same
 * Responder the module answers on.
 */
#include "bridge/dispatch.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "bridge/names.h"

namespace quenlo::bridge {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The views point into the key given to split_command, so they are valid only while that string
// lives unchanged.
struct CommandName {
  bool is_module_command = false;
  std::string_view module;
  std::string_view command;  // empty when the key has no "|"
};

// "plugin:" + module + "|" + command; anything after a second "|" is ignored.
CommandName split_command(std::string_view key) {
  CommandName out;
  out.is_module_command = key.starts_with(kPluginPrefix);
  if (out.is_module_command) {
    const std::string_view rest = key.substr(kPluginPrefix.size());
    const size_t bar = rest.find('|');
    // Without a bar, substr takes the whole rest: "plugin:test" gives module "test" and an empty
    // command.
    out.module = rest.substr(0, bar);
    if (bar != std::string_view::npos) {
      out.command = rest.substr(bar + 1);
      out.command = out.command.substr(0, out.command.find('|'));
    }
  }
  return out;
}

std::optional<uint32_t> parse_channel_id(std::string_view text) {
  // Ten digits are enough for 4294967295, and the cap keeps the sum far below the uint64_t limit.
  // Leading zeros count towards it.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Without this check the cast would wrap: 4294967303 would become channel 7.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

void OnceResponder::respond(Response response) {
  std::function<void(Response)> deliver;
  {
    std::lock_guard lock(m_mutex);
    // Taking the function out under the lock lets only the first caller have it. It runs after the
    // lock is released, so it may call respond again without deadlock.
    deliver = std::exchange(m_deliver, nullptr);
  }
  if (deliver) deliver(std::move(response));
}

void ChannelStore::put(uint32_t id, std::string bytes) {
  std::lock_guard lock(m_mutex);
  // Bytes still waiting under the same id are replaced.
  m_data[id] = std::move(bytes);
}

std::optional<std::string> ChannelStore::take(uint32_t id) {
  // One lock spans lookup and erase, so two concurrent takes cannot both get the same bytes.
  std::lock_guard lock(m_mutex);
  const auto it = m_data.find(id);
  if (it == m_data.end()) return std::nullopt;
  std::string bytes = std::move(it->second);
  m_data.erase(it);
  return bytes;
}

tl::expected<std::unique_ptr<Dispatcher>, std::string> Dispatcher::create(DispatcherConfig config) {
  if (config.service.empty()) {
    return tl::unexpected(std::string("the bridge needs the service's origin"));
  }
  if (!config.authority) return tl::unexpected(std::string("the bridge needs a command authority"));
  std::unique_ptr<Dispatcher> dispatcher(new Dispatcher(std::move(config)));
  for (const auto& module : dispatcher->m_config.modules) {
    if (!module) continue;
    const std::string name(module->name());
    // emplace keeps an existing entry and reports false, which reveals a duplicate. The reserved
    // channel name gives the same message even if only one module uses it.
    if (name == kChannelModule || !dispatcher->m_modules.emplace(name, module).second) {
      return tl::unexpected("two bridge modules are named " + name);
    }
  }
  return dispatcher;
}

// m_config is declared before m_workers, so it is already initialised when worker_threads is read
// from it.
Dispatcher::Dispatcher(DispatcherConfig config)
    : m_config(std::move(config)), m_workers(m_config.worker_threads) {}

CallerContext Dispatcher::classify(std::string_view caller_url) const {
  const auto caller = url::parse(caller_url);
  if (!caller) return CallerContext::remote(std::string(caller_url));
  const auto scheme = caller->scheme();
  if (scheme == kAssetScheme && caller->host_serialized() == std::string(kAssetHost)) {
    return CallerContext::local();
  }
  // The application URL (the service's root) can express the caller relative to itself:
  // the caller is on the service's origin.
  if (m_config.service.contains(*caller)) {
    return CallerContext::local();
  }
  for (const auto& custom : m_config.custom_schemes) {
    if (scheme == custom) return CallerContext::local();
  }
  return CallerContext::remote(std::string(caller_url));
}

bool Dispatcher::invoke_key_matches(std::string_view key) const {
  // Compared in time independent of where the first difference lies.
  const std::string& expected = m_config.invoke_key;
  // A length mismatch must count by itself: the loop covers only the expected length, so a longer
  // key that starts with the right characters would otherwise match.
  unsigned char diff = key.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ (i < key.size() ? key[i] : 0));
  }
  // An empty configured key matches nothing, so every call is then dropped.
  return diff == 0 && !expected.empty();
}

Dispatcher::Verdict Dispatcher::check_call(platform::Window& window, platform::WebView& webview,
                                           const BridgeRequest& request, Responder& responder) {
  if (!invoke_key_matches(request.invoke_key)) {
    // The expected key stays out of the message: standard error may be collected.
    std::fputs("quenlo: a page call's invoke key did not match; the call was dropped\n", stderr);
    return Verdict::Dropped;
  }

  const std::string& key = request.command;
  const CallerContext caller = classify(request.url);
  const bool allowed = m_config.authority->allows(key, window.label(), webview.label(), caller);
  const bool is_module_command = split_command(key).is_module_command;
  // A key without the plugin prefix is held to the authority's answer only when
  // own_commands_checked is true; otherwise it is admitted and route_call answers "not found".
  if ((is_module_command || m_config.authority->own_commands_checked()) &&
      key != kChannelFetchKey && !allowed) {
    responder.respond(Response::error("Command " + key + " not allowed by ACL"));
    return Verdict::Refused;
  }
  return Verdict::Admitted;
}

void Dispatcher::dispatch_call(platform::Window& window, platform::WebView& webview,
                               BridgeRequest request, const std::shared_ptr<Responder>& responder) {
  if (check_call(window, webview, request, *responder) == Verdict::Admitted) {
    route_call(window, webview, std::move(request), responder);
  }
}

void Dispatcher::route_call(platform::Window& window, platform::WebView& webview,
                            BridgeRequest request, const std::shared_ptr<Responder>& responder) {
  const std::string& key = request.command;
  if (key == kChannelFetchKey) {
    const auto header = find_header(request.headers, kChannelIdHeader);
    const auto id = header ? parse_channel_id(*header) : std::nullopt;
    if (!id) {
      responder->respond(Response::error("missing channel id header"));
      return;
    }
    auto data = m_channels.take(*id);
    responder->respond(data ? Response::raw(std::move(*data)) : Response::error("data not found"));
    return;
  }

  const CommandName name = split_command(key);
  if (!name.is_module_command) {
    // The program defines no commands of its own.
    responder->respond(Response::error("Command " + key + " not found"));
    return;
  }
  const std::string_view command_name = name.command;
  const auto module = m_modules.find(name.module);
  if (module == m_modules.end() || !module->second->has_command(command_name)) {
    responder->respond(Response::error("Command " + std::string(command_name) + " not found"));
    return;
  }

  // Only the body is moved out, so key and the views into it stay valid. The command is copied
  // because the invocation may outlive this request.
  Invocation invocation{
      std::string(command_name), std::move(request.body), &window, &webview, responder, &m_workers};
  try {
    // The handlers below catch only what invoke throws before it returns, not failures in work
    // posted for later.
    module->second->invoke(std::move(invocation));
  } catch (const std::exception& e) {
    // A module's failure ends this call only; if the module answered already, this
    // answer is ignored.
    responder->respond(Response::error(e.what()));
  } catch (...) {
    responder->respond(Response::error("the command failed"));
  }
}

}  // namespace quenlo::bridge
