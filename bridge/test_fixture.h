// What the bridge's unit tests share: a bridge wired to the fake platform with a window
// "main" on a page of the service, an access table that grants chosen keys to local
// pages in "main", and a module whose answers a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bridge/authority.h"
#include "bridge/bridge.h"
#include "bridge/module.h"
#include "tests/fake_platform.h"

namespace quenlo::bridge::testing {

inline constexpr char kAppUrl[] = "https://service.test:8443/";
// The service whose root kAppUrl is.
inline service::ServiceOrigin service_origin() {
  return service::ServiceOrigin::create("service.test", 8443).value();
}
inline constexpr char kPageUrl[] = "https://service.test:8443/app/page";
inline constexpr char kOrigin[] = "https://service.test:8443";
inline constexpr char kKey[] = "abcdefghij0123456789";

// Grants `keys` to local pages in the window "main", nothing else.
inline std::shared_ptr<const CommandAuthority> local_authority(
    std::initializer_list<const char*> keys) {
  AccessTable table;
  for (const char* key : keys) {
    table.allowed[key].push_back(
        AccessEntry{AccessContext{CallerContext::Kind::Local, std::nullopt},
                    {glob::Pattern::compile("main").value()},
                    {},
                    std::nullopt});
  }
  return std::make_shared<const CommandAuthority>(std::move(table));
}

// A module named "test": its command "answer" responds with whatever `next` holds;
// "later" answers from the worker pool; "twice" answers twice; "throw" throws.
class TestModule final : public Module {
 public:
  std::string_view name() const override { return "test"; }
  bool has_command(std::string_view c) const override {
    return c == "answer" || c == "later" || c == "twice" || c == "throw";
  }
  void invoke(Invocation call) override {
    calls.push_back(call.command);
    if (call.command == "answer") {
      call.responder->respond(next);
    } else if (call.command == "later") {
      auto responder = call.responder;
      Response response = next;
      call.workers->post([responder, response] { responder->respond(response); });
    } else if (call.command == "twice") {
      call.responder->respond(Response::json("first"));
      call.responder->respond(Response::json("second"));
    } else {
      throw std::runtime_error("broken command");
    }
  }
  Response next = Response::json(nullptr);
  std::vector<std::string> calls;
};

struct BridgeFixture {
  explicit BridgeFixture(std::shared_ptr<const CommandAuthority> authority = local_authority(
                             {"plugin:window|start_dragging",
                              "plugin:window|internal_toggle_maximize", "plugin:test|answer",
                              "plugin:test|later", "plugin:test|twice", "plugin:test|throw",
                              "plugin:test|absent"})) {
    runtime.become_main_thread();
    BridgeConfig config;
    config.invoke_key = kKey;
    config.authority = std::move(authority);
    config.service = service_origin();
    config.modules = {module};
    config.find_window = [this](std::string_view label) {
      return runtime.window(std::string(label));
    };
    config.post_to_main = [this](std::function<void()> job) {
      return runtime.post(std::move(job));
    };
    bridge = Bridge::create(std::move(config)).value();

    platform::WindowConfig window_config;
    window_config.label = "main";
    window_config.webview.label = "main";
    window_config.webview.url = kPageUrl;
    bridge->attach(window_config.webview, "main");
    window =
        static_cast<quenlo::testing::FakeWindow*>(runtime.create_window(window_config).value());
  }

  quenlo::testing::FakeWebView& webview() { return window->fake_webview(); }

  // A well-formed POST for `command`, with every header a page sends.
  platform::SchemeRequest post(std::string path, std::string body = "{}") {
    platform::SchemeRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.uri = "ipc://localhost" + request.path;
    request.read_body = platform::body_from(std::move(body));
    request.headers = {{"Content-Type", "application/json"},
                       {"Origin", kOrigin},
                       {"Quenlo-Callback", "11"},
                       {"Quenlo-Error", "22"},
                       {"Quenlo-Invoke-Key", kKey}};
    return request;
  }

  quenlo::testing::FakeRuntime runtime;
  std::shared_ptr<TestModule> module = std::make_shared<TestModule>();
  std::unique_ptr<Bridge> bridge;
  quenlo::testing::FakeWindow* window = nullptr;
};

// Wraps the request's body reader so that `reads` counts every time it is asked.
inline void count_reads(platform::SchemeRequest& request, std::shared_ptr<int> reads) {
  request.read_body = [reads, inner = std::move(request.read_body)](size_t limit) {
    ++*reads;
    return inner(limit);
  };
}

inline std::string header(const platform::SchemeResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

}  // namespace quenlo::bridge::testing
