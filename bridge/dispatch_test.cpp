#include "bridge/dispatch.h"

#include <gtest/gtest.h>

#include "bridge/test_fixture.h"
#include "service/origin_testing.h"

namespace quenlo::bridge {
namespace {

using testing::BridgeFixture;

// Pages on the application's scheme, host and port are the program's own; so are the
// program's asset origin and the custom schemes. Everything else is remote.
TEST(Dispatch, ClassifiesCallers) {
  struct Case {
    const char* url;
    CallerContext::Kind kind;
  };
  using K = CallerContext::Kind;
  const Case cases[] = {
      {"https://service.test:8443", K::Local},
      {"https://service.test:8443/deep/path?q#f", K::Local},
      {"https://SERVICE.test:8443/", K::Local},
      {"https://user:pw@service.test:8443/", K::Local},
      {"ipc://localhost", K::Local},
      {"quenlo://localhost/index.html", K::Local},
      {"quenlo://elsewhere/", K::Remote},
      {"https://service.test/", K::Remote},
      {"https://service.test:8444/", K::Remote},
      {"http://service.test:8443/", K::Remote},
      {"wss://service.test:8443/", K::Remote},
      {"https://service.test.evil.test:8443/", K::Remote},
      {"https://evil.test/service.test:8443/", K::Remote},
      {"null", K::Remote},
      {"", K::Remote},
      {"data:text/html,hi", K::Remote},
  };
  BridgeFixture fixture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const CallerContext caller = fixture.bridge->dispatcher().classify(c.url);
    EXPECT_EQ(caller.kind, c.kind);
    if (c.kind == K::Remote) {
      EXPECT_EQ(caller.url, c.url);
    }
  }
}

// The classification is the service origin's decision: a caller is local exactly when the
// service's origin contains it, over the whole table of hostile origins.
TEST(Dispatch, ClassifiesHostileOriginsAsTheServiceOriginDoes) {
  for (const service::testing::OriginCase& c : service::testing::kHostileOrigins) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.service_host);
    DispatcherConfig config;
    config.invoke_key = testing::kKey;
    config.authority = testing::local_authority({});
    config.service = service::testing::service_of(c);
    config.worker_threads = 1;
    auto dispatcher = Dispatcher::create(std::move(config));
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    EXPECT_EQ((*dispatcher)->classify(c.text).kind == CallerContext::Kind::Local, c.on_origin);
  }
}

struct Answer {
  std::optional<Response> response;
  int count = 0;
};

Answer dispatch(BridgeFixture& fixture, std::string command, platform::Headers headers = {},
                std::string url = testing::kOrigin) {
  auto answer = std::make_shared<Answer>();
  BridgeRequest request;
  request.command = std::move(command);
  request.url = std::move(url);
  request.body = nlohmann::json::object();
  request.headers = std::move(headers);
  request.invoke_key = testing::kKey;
  fixture.bridge->dispatcher().dispatch_call(*fixture.window, fixture.webview(), std::move(request),
                                             std::make_shared<OnceResponder>([answer](Response r) {
                                               ++answer->count;
                                               answer->response = std::move(r);
                                             }));
  return *answer;
}

// The channel-fetch command passes without a grant and answers queued data once.
TEST(Dispatch, ChannelFetch) {
  BridgeFixture fixture(testing::local_authority({}));
  fixture.bridge->dispatcher().channels().put(7, "queued");
  struct Case {
    const char* name;
    platform::Headers headers;
    Response::Kind kind;
    std::string body;
  };
  const Case cases[] = {
      {"no header", {}, Response::Kind::Error, "\"missing channel id header\""},
      {"not a number",
       {{"Quenlo-Channel-Id", "seven"}},
       Response::Kind::Error,
       "\"missing channel id header\""},
      {"above 32 bits",
       {{"Quenlo-Channel-Id", "4294967303"}},
       Response::Kind::Error,
       "\"missing channel id header\""},
      {"unknown channel",
       {{"Quenlo-Channel-Id", "8"}},
       Response::Kind::Error,
       "\"data not found\""},
      {"queued data", {{"quenlo-channel-id", "7"}}, Response::Kind::Raw, "queued"},
      {"taken already", {{"Quenlo-Channel-Id", "7"}}, Response::Kind::Error, "\"data not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = dispatch(fixture, "plugin:__QUENLO_CHANNEL__|fetch", c.headers);
    ASSERT_EQ(answer.count, 1);
    EXPECT_EQ(answer.response->kind, c.kind);
    EXPECT_EQ(answer.response->body, c.body);
  }
  // Another command of the reserved module gets no such pass.
  EXPECT_EQ(dispatch(fixture, "plugin:__QUENLO_CHANNEL__|other").response->body,
            "\"Command plugin:__QUENLO_CHANNEL__|other not allowed by ACL\"");
}

// The module and command come from the key: text after a second "|" is ignored, and
// the refusal quotes the whole key.
TEST(Dispatch, SplitsTheKey) {
  BridgeFixture fixture(testing::local_authority({"plugin:test|answer|extra", "plugin:test"}));
  EXPECT_EQ(dispatch(fixture, "plugin:test|answer|extra").response->body, "null");
  EXPECT_EQ(fixture.module->calls, std::vector<std::string>{"answer"});
  EXPECT_EQ(dispatch(fixture, "plugin:test").response->body, "\"Command  not found\"");
  EXPECT_EQ(dispatch(fixture, "plugin:test|answer").response->body,
            "\"Command plugin:test|answer not allowed by ACL\"");
}

}  // namespace
}  // namespace quenlo::bridge
