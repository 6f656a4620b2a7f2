#include "bridge/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/origin_testing.h"

namespace quenlo::bridge {
namespace {

constexpr char kDrag[] = "plugin:window|start_dragging";
constexpr char kToggle[] = "plugin:window|internal_toggle_maximize";

// The program's table, for a development service on localhost:47503, over keys,
// window and web-view labels and callers. Only the two window commands pass, only in
// "main", only for the service's own pages.
TEST(CommandAuthority, ProgramTable) {
  auto authority =
      build_command_authority(service::ServiceOrigin::create("localhost", 47503).value());
  ASSERT_TRUE(authority) << authority.error().message;
  using K = CallerContext::Kind;
  const CallerContext local = CallerContext::local();
  const auto remote = [](const char* url) { return CallerContext::remote(url); };
  struct Case {
    const char* name;
    std::string key;
    const char* window;
    const char* webview;
    CallerContext caller;
    // The kinds of the entries the answer holds, in order; empty means refused.
    std::vector<K> entries;
  };
  const Case cases[] = {
      {"drag from a local page", kDrag, "main", "main", local, {K::Local}},
      {"toggle from a local page", kToggle, "main", "main", local, {K::Local}},
      {"drag from the service as a remote page",
       kDrag,
       "main",
       "main",
       remote("https://localhost:47503/some/page?x#y"),
       {K::Remote}},
      {"service root as a remote page",
       kToggle,
       "main",
       "main",
       remote("https://localhost:47503/"),
       {K::Remote}},
      {"another origin", kDrag, "main", "main", remote("https://evil.test/"), {}},
      {"the service host on another port", kDrag, "main", "main", remote("https://localhost/"), {}},
      {"the service host over http", kDrag, "main", "main", remote("http://localhost:47503/"), {}},
      {"a look-alike host",
       kDrag,
       "main",
       "main",
       remote("https://localhost.evil.test:47503/"),
       {}},
      {"an unparsable caller", kDrag, "main", "main", remote("not a url"), {}},
      {"another window", kDrag, "other", "main", local, {}},
      {"a window whose label starts with main", kDrag, "main2", "main", local, {}},
      {"the window matters, not the web view", kDrag, "main", "other", local, {K::Local}},
      {"maximize", "plugin:window|maximize", "main", "main", local, {}},
      {"close", "plugin:window|close", "main", "main", local, {}},
      {"opener", "plugin:opener|open_url", "main", "main", local, {}},
      {"updater", "plugin:updater|check", "main", "main", local, {}},
      {"window state", "plugin:window-state|filename", "main", "main", local, {}},
      {"dialog", "plugin:dialog|message", "main", "main", local, {}},
      {"key without a bar", "plugin:window", "main", "main", local, {}},
      {"key with a suffix", std::string(kDrag) + "|x", "main", "main", local, {}},
      {"key without a prefix", "start_dragging", "main", "main", local, {}},
      {"key in another case", "plugin:window|Start_Dragging", "main", "main", local, {}},
      {"key with a NUL", std::string(kDrag) + std::string(1, '\0'), "main", "main", local, {}},
      {"invalid UTF-8 key", "plugin:window|\xFF", "main", "main", local, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = (*authority)->query(c.key, c.window, c.webview, c.caller);
    // The check a page call makes answers as the query does.
    EXPECT_EQ((*authority)->allows(c.key, c.window, c.webview, c.caller), answer.has_value());
    if (c.entries.empty()) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ((*answer)[i].context.kind, c.entries[i]);
  }
  EXPECT_FALSE((*authority)->own_commands_checked());
}

// A pattern written without a port admits only the default port, so a development
// service on its own port needs the port in the pattern.
TEST(CommandAuthority, ServicePagePattern) {
  struct Case {
    const char* host;
    std::optional<uint16_t> port;
    const char* pattern;
  };
  const Case cases[] = {
      {"quenlo.example", std::nullopt, "https://quenlo.example/*"},
      {"quenlo.example", 443, "https://quenlo.example/*"},
      {"localhost", 47503, "https://localhost:47503/*"},
      // The colons of an IPv6 address would start named groups.
      {"[::1]", 47503, "https://[\\:\\:1]:47503/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(service_page_pattern(service::ServiceOrigin::create(c.host, c.port).value()),
              c.pattern);
  }
  auto release = build_command_authority(
      service::ServiceOrigin::create("quenlo.example", std::nullopt).value());
  ASSERT_TRUE(release);
  const auto drag = [&](const char* url) {
    return (*release)->query(kDrag, "main", "main", CallerContext::remote(url)).has_value();
  };
  EXPECT_TRUE(drag("https://quenlo.example/app"));
  EXPECT_TRUE(drag("https://quenlo.example:443/app"));
  EXPECT_FALSE(drag("https://quenlo.example:8443/app"));
  EXPECT_FALSE(drag("https://www.quenlo.example/app"));
}

// The remote entries' pattern admits exactly what the service's origin contains, over the
// whole table of hostile origins: the pattern and the caller classification are two
// readings of one decision.
TEST(CommandAuthority, RemotePatternAdmitsTheServiceOriginOnly) {
  for (const service::testing::OriginCase& c : service::testing::kHostileOrigins) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.service_host);
    auto authority = build_command_authority(service::testing::service_of(c));
    ASSERT_TRUE(authority) << authority.error().message;
    EXPECT_EQ((*authority)->allows(kDrag, "main", "main", CallerContext::remote(c.text)),
              c.on_origin);
  }
  EXPECT_FALSE(build_command_authority(service::ServiceOrigin()));
}

// The query's rules on a table of its own: a denial for the caller wins whatever the
// labels; otherwise an entry qualifies by its web-view patterns or its window patterns.
TEST(CommandAuthority, DeniedBeforeAllowedAndLabelRules) {
  const auto glob = [](const char* p) { return glob::Pattern::compile(p).value(); };
  const auto local = AccessContext{CallerContext::Kind::Local, std::nullopt};
  const auto remote = AccessContext{CallerContext::Kind::Remote,
                                    url::UrlPattern::create("https://*.test/*").value()};
  AccessTable table;
  table.allowed["plugin:m|a"] = {AccessEntry{local, {glob("main")}, {}, std::nullopt},
                                 AccessEntry{remote, {}, {glob("view-*")}, 7},
                                 AccessEntry{local, {glob("m*")}, {}, std::nullopt}};
  table.denied["plugin:m|a"] = {AccessEntry{remote, {glob("nothing")}, {}, std::nullopt}};
  table.allowed["plugin:m|b"] = {AccessEntry{local, {glob("main")}, {}, std::nullopt}};
  table.denied["plugin:m|b"] = {AccessEntry{local, {}, {}, std::nullopt}};
  const CommandAuthority authority(std::move(table));

  // Both local entries qualify, in table order.
  const auto both = authority.query("plugin:m|a", "main", "x", CallerContext::local());
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].windows[0].source(), "m*");
  // Denied for remote callers matching the pattern, whatever the labels.
  EXPECT_FALSE(
      authority.query("plugin:m|a", "main", "view-1", CallerContext::remote("https://a.test/")));
  // A remote caller the denial does not match is not admitted either: no remote entry
  // matches it.
  EXPECT_FALSE(
      authority.query("plugin:m|a", "main", "view-1", CallerContext::remote("https://a.org/")));
  // A local denial closes the key for every local caller.
  EXPECT_FALSE(authority.query("plugin:m|b", "main", "main", CallerContext::local()));
  EXPECT_TRUE(authority.query("plugin:m|b", "main", "main",
                              CallerContext::remote("https://a.test/")) == std::nullopt);

  // allows() follows the same rules: the denial wins, labels decide, the first grant does.
  struct Case {
    const char* key;
    const char* window;
    const char* webview;
    CallerContext caller;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:m|a", "main", "x", CallerContext::local(), true},
      {"plugin:m|a", "other", "x", CallerContext::local(), false},
      {"plugin:m|a", "main", "view-1", CallerContext::remote("https://a.test/"), false},
      {"plugin:m|a", "main", "view-1", CallerContext::remote("https://a.org/"), false},
      {"plugin:m|b", "main", "main", CallerContext::local(), false},
      {"plugin:m|c", "main", "main", CallerContext::local(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.window + " " + c.webview + " " + c.caller.url);
    EXPECT_EQ(authority.allows(c.key, c.window, c.webview, c.caller), c.allowed);
    EXPECT_EQ(authority.query(c.key, c.window, c.webview, c.caller).has_value(), c.allowed);
  }
}

TEST(CommandAuthority, WebViewPatternsAloneAdmit) {
  const auto remote = AccessContext{CallerContext::Kind::Remote,
                                    url::UrlPattern::create("https://*.test/*").value()};
  AccessTable table;
  table.allowed["plugin:m|a"] = {
      AccessEntry{remote, {}, {glob::Pattern::compile("view-*").value()}, 7}};
  const CommandAuthority authority(std::move(table));
  const auto answer =
      authority.query("plugin:m|a", "anything", "view-1", CallerContext::remote("https://a.test/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->front().scope_id, 7u);
  EXPECT_FALSE(
      authority.query("plugin:m|a", "anything", "other", CallerContext::remote("https://a.test/")));
}

}  // namespace
}  // namespace quenlo::bridge
