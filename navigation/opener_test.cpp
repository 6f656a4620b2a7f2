/*
 * Drives the opener module the way the bridge would, with a recording opener in place of the
 * system launcher. The helper call builds a service, sends it one command and returns the answer
 * together with the URLs that reached the opener. The tests compare both, because a refusal must
 * give an error and also leave the opener untouched.
 */
#include "navigation/opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlo::navigation {
namespace {

// Keeps every answer rather than the last one, so that a second response to the same call can be
// noticed.
class CapturingResponder final : public bridge::Responder {
 public:
  void respond(bridge::Response response) override { answers.push_back(std::move(response)); }
  std::vector<bridge::Response> answers;
};

struct Call {
  bridge::Response answer;
  std::vector<std::string> opened;
};

Call call(OpenScope scope, bridge::Body body, platform::Status launcher_result = {},
          std::string command = "open_url") {
  // Declared before the service because the opener lambda refers to it. The opener runs inside
  // invoke, so the list is complete once invoke returns.
  std::vector<std::string> opened;
  OpenerService service(std::move(scope), [&](const std::string& url) {
    opened.push_back(url);
    return launcher_result;
  });
  auto module = service.bridge_module();
  // This reference is kept so the answers can still be read after the invocation has been moved
  // away.
  auto responder = std::make_shared<CapturingResponder>();
  bridge::Invocation invocation;
  invocation.command = std::move(command);
  invocation.body = std::move(body);
  invocation.responder = responder;
  module->invoke(std::move(invocation));
  EXPECT_EQ(responder->answers.size(), 1u) << "every call is answered exactly once";
  // EXPECT_EQ does not end the function, so a call that got no answer must still return something:
  // a default Response instead of front() on an empty vector.
  return {responder->answers.empty() ? bridge::Response{} : responder->answers.front(), opened};
}

// Comparing with an optional makes a URL that has no host unequal, and so out of scope.
bool docs_only(const url::Url& url) {
  return url.host_serialized() == std::optional<std::string>("docs.example");
}

TEST(OpenerService, IsTheOpenerModuleAndInjectsNoClickInterception) {
  OpenerService service;
  EXPECT_EQ(service.name(), "opener");
  ASSERT_NE(service.bridge_module(), nullptr);
  EXPECT_EQ(service.bridge_module()->name(), "opener");
  EXPECT_TRUE(service.bridge_module()->has_command("open_url"));
  EXPECT_FALSE(service.bridge_module()->has_command("open_path"));
  // New-window links and modified clicks are left to the navigation handlers.
  EXPECT_TRUE(service.page_scripts().empty());
}

TEST(OpenerService, OpenUrlOpensOnlyWhatTheScopeAllows) {
  using Kind = bridge::Response::Kind;
  struct Case {
    const char* name;
    OpenScope scope;
    nlohmann::json body;
    platform::Status launcher;
    Kind kind;
    std::string body_text;  // the JSON text of the answer
    std::vector<std::string> opened;
  };
  // Answers carry JSON text, so the expected messages go through dump() to get the same quotes and
  // escapes.
  const std::string refused_docs =
      nlohmann::json("Not allowed to open url https://other.example/").dump();
  // The "in scope" case shows that the opener receives the parsed form: the host is lowercased and
  // the space becomes %20. In "launcher fails" the URL is still listed as opened, because the
  // lambda records it before returning the failure.
  const Case cases[] = {
      {"no scope: the program's own service",
       OpenScope{},
       {{"url", "https://docs.example/a"}},
       {},
       Kind::Error,
       nlohmann::json("Not allowed to open url https://docs.example/a").dump(),
       {}},
      {"in scope",
       docs_only,
       {{"url", "https://DOCS.example/a b"}},
       {},
       Kind::Json,
       "null",
       {"https://docs.example/a%20b"}},
      {"outside scope",
       docs_only,
       {{"url", "https://other.example/"}},
       {},
       Kind::Error,
       refused_docs,
       {}},
      {"unparseable",
       docs_only,
       {{"url", "docs.example"}},
       {},
       Kind::Error,
       nlohmann::json("Not allowed to open url docs.example").dump(),
       {}},
      {"launcher fails",
       docs_only,
       {{"url", "https://docs.example/"}},
       tl::unexpected(platform::Error{"/usr/bin/xdg-open exited with status 4"}),
       Kind::Error,
       nlohmann::json("/usr/bin/xdg-open exited with status 4").dump(),
       {"https://docs.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call result = call(c.scope, c.body, c.launcher);
    EXPECT_EQ(result.answer.kind, c.kind);
    EXPECT_EQ(result.answer.body, c.body_text);
    EXPECT_EQ(result.opened, c.opened);
  }
}

TEST(OpenerService, MalformedCallsAreRejectedWithoutOpening) {
  // In order: a missing "url", a number, a null, an array instead of an object, and raw text. The
  // raw text is a URL the scope would allow, so only the shape of the call can be the reason for
  // refusing it.
  const bridge::Body bodies[] = {
      nlohmann::json::object(),
      nlohmann::json{{"url", 42}},
      nlohmann::json{{"url", nullptr}},
      nlohmann::json::array(),
      std::string("https://docs.example/"),  // raw bytes instead of arguments
  };
  for (const auto& body : bodies) {
    Call result = call(docs_only, body);
    EXPECT_EQ(result.answer.kind, bridge::Response::Kind::Error);
    EXPECT_TRUE(result.opened.empty());
  }
  // The URL is in scope here too, which leaves the unknown command name as the only ground for the
  // error.
  Call unknown = call(docs_only, nlohmann::json{{"url", "https://docs.example/"}}, {}, "open_path");
  EXPECT_EQ(unknown.answer.kind, bridge::Response::Kind::Error);
  EXPECT_TRUE(unknown.opened.empty());
}

}  // namespace
}  // namespace quenlo::navigation
