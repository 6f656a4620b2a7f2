// The native side of one bridge call, without the web engine: the "ipc" scheme request
// parsed, the caller classified, the key checked, the authority asked and the answer
// built, on the fake platform. Compare with quenlo-bridge-bench, which adds the engine's
// own cost of carrying the request between its processes.
#include <benchmark/benchmark.h>

#include <memory>

#include "bridge/bridge.h"
#include "tests/fake_platform.h"

namespace {

using namespace quenlo;

class NoopModule final : public bridge::Module {
 public:
  std::string_view name() const override { return "bench"; }
  bool has_command(std::string_view c) const override { return c == "noop"; }
  void invoke(bridge::Invocation call) override {
    call.responder->respond(bridge::Response::json(nullptr));
  }
};

class Null final : public platform::SchemeResponder {
 public:
  void respond(platform::SchemeResponse response) override { benchmark::DoNotOptimize(response); }
};

void run(benchmark::State& state, const char* path, const char* key = "abcdefghij0123456789",
         std::string body = "{}") {
  testing::FakeRuntime runtime;
  runtime.become_main_thread();
  bridge::AccessTable table;
  table.allowed["plugin:bench|noop"].push_back(
      bridge::AccessEntry{bridge::AccessContext{bridge::CallerContext::Kind::Local, std::nullopt},
                          {glob::Pattern::compile("main").value()},
                          {},
                          std::nullopt});
  bridge::BridgeConfig config;
  config.invoke_key = "abcdefghij0123456789";
  config.authority = std::make_shared<const bridge::CommandAuthority>(std::move(table));
  config.service = service::ServiceOrigin::create("localhost", 47503).value();
  config.modules = {std::make_shared<NoopModule>()};
  config.find_window = [&](std::string_view label) { return runtime.window(std::string(label)); };
  config.post_to_main = [&](std::function<void()> job) { return runtime.post(std::move(job)); };
  auto made = bridge::Bridge::create(std::move(config));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  platform::WindowConfig window;
  (*made)->attach(window.webview, "main");
  if (!runtime.create_window(window)) return;

  platform::SchemeRequest request;
  request.method = "POST";
  request.path = path;
  request.read_body = platform::body_from(std::move(body));
  request.headers = {{"Content-Type", "application/json"},
                     {"Origin", "https://localhost:47503"},
                     {"Quenlo-Callback", "12345"},
                     {"Quenlo-Error", "67890"},
                     {"Quenlo-Invoke-Key", key}};
  auto responder = std::make_shared<Null>();
  for (auto _ : state) (*made)->handle_scheme_request("main", request, responder);
  state.SetItemsProcessed(state.iterations());
}

void BM_RefusedCall(benchmark::State& state) { run(state, "/plugin%3Adialog%7Cmessage"); }
void BM_AllowedNoopCall(benchmark::State& state) { run(state, "/plugin%3Abench%7Cnoop"); }
// A wrong key with a 1 MiB body of "[": dropped on its headers, the body never read.
void BM_WrongKeyCall(benchmark::State& state) {
  run(state, "/plugin%3Abench%7Cnoop", "AAAAAAAAAAAAAAAAAAAA", std::string(1 << 20, '['));
}
BENCHMARK(BM_RefusedCall);
BENCHMARK(BM_AllowedNoopCall);
BENCHMARK(BM_WrongKeyCall);

}  // namespace

BENCHMARK_MAIN();
