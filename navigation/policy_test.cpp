#include "navigation/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/origin_testing.h"

namespace quenlo::navigation {
namespace {

constexpr char kHost[] = "service.example";

// Each URL goes through the real WHATWG parser, so the table also pins down the cases
// where a hand-rolled split at "://", "@" and "/" would pick a different host.
TEST(IsOurs, JudgesTheHostTheUrlParserFinds) {
  struct Case {
    const char* url;
    bool ours;
    const char* service_host = kHost;
  };
  const Case cases[] = {
      // The service's own pages, whatever the path, query, port, user or scheme case.
      {"https://service.example/", true},
      {"https://service.example/a/b?q=1#frag", true},
      {"http://service.example/", true},
      {"https://service.example:8443/x", true},
      {"https://user:pass@service.example/", true},
      {"HTTPS://SERVICE.Example/", true},
      // Other hosts, including near misses.
      {"https://other.example/", false},
      {"https://sub.service.example/", false},
      {"https://service.example.other.example/", false},
      {"https://evilservice.example/", false},
      {"https://service.example./", false},  // the trailing dot is part of the host
      // The user name is not the host.
      {"https://service.example@other.example/", false},
      {"https://other.example@service.example/", true},
      {"https://service.example:443@other.example/", false},
      // Backslashes are slashes in special URLs: the host ends at the first one.
      {"https://other.example\\@service.example/", false},
      {"https://service.example\\@other.example/", true},
      {"https:/\\other.example/", false},
      {"https:service.example/path", true},
      // Percent-encoded and upper-case hosts are decoded and lower-cased.
      {"https://%73ervice.example/", true},
      {"https://service%2Eexample/", true},
      {"https://other.example%2F@service.example/", true},
      // IDNA: compatibility forms map to the ASCII host; real Unicode hosts do not.
      {"https://\xef\xbd\x93\xef\xbd\x85rvice.example/", true},  // fullwidth "se"
      {"https://service\xe3\x80\x82"
       "example/",
       true},  // ideographic full stop
      {"https://\xc5\xbf"
       "ervice.example/",
       true},  // long s
      {"https://s\xc3\xa9rvice.example/", false},
      // Tabs and newlines anywhere in the input are dropped before parsing.
      {"https://serv\tice.exa\nmple/", true},
      {"ht\ntps://other.example/", false},
      {" https://other.example/ ", false},
      // IPv4 hosts in every number form the parser accepts.
      {"https://127.0.0.1/", true, "127.0.0.1"},
      {"https://2130706433/", true, "127.0.0.1"},
      {"https://0x7f.1/", true, "127.0.0.1"},
      {"https://0177.0.0.1/", true, "127.0.0.1"},
      {"https://127.0.0.2/", false, "127.0.0.1"},
      // Mail and telephone links never belong, whatever they mention.
      {"mailto:someone@service.example", false},
      {"mailto:service.example", false},
      {"tel:+15550100", false},
      {"MAILTO:x@service.example", false},
      {"mailto://service.example/", false},
      {"tel://service.example/", false},
      // Every other scheme stays in the window.
      {"about:blank", true},
      {"data:text/html,<p>hi</p>", true},
      {"blob:https://other.example/0b7a7c1e", true},
      {"file:///tmp/x.html", true},
      {"ftp://other.example/", true},
      {"javascript:alert(1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = url::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto service = service::ServiceOrigin::create(c.service_host, std::nullopt);
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(is_ours(*parsed, *service), c.ours) << "host: " << parsed->host();
  }
}

// For web URLs the window asks the service origin's host question: over the table of
// hostile origins, an http or https URL stays exactly when its host is the service's.
TEST(IsOurs, WebUrlsStayOnTheServiceHostOnly) {
  for (const service::testing::OriginCase& c : service::testing::kHostileOrigins) {
    const auto parsed = url::parse(c.text);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) continue;
    SCOPED_TRACE(std::string(c.text) + " against " + c.service_host);
    EXPECT_EQ(is_ours(*parsed, service::testing::service_of(c)), c.on_host);
  }
}

// What the handlers did, as the fakes saw it.
struct Record {
  std::vector<std::string> opened;
  std::vector<std::string> loaded;
  std::vector<std::string> reserved;
  // Questions asked ("question | url"), and the answers not yet given.
  std::vector<std::string> asked;
  std::vector<std::function<void(bool)>> pending;
};

// Default applications registered on the fake system, by scheme.
const std::map<std::string, std::string, std::less<>> kRegistered = {
    {"zoommtg", "Zoom"}, {"slack", "Slack"}, {"x-custom", "Custom & Co"}};

platform::NavigationHandlers recording_handlers(Record& record, bool reserve_fails = false) {
  PolicyContext context;
  context.service = service::ServiceOrigin::create(kHost, std::nullopt).value();
  context.open_external = [&record](const std::string& url) { record.opened.push_back(url); };
  context.load_in_main = [&record](const std::string& url) { record.loaded.push_back(url); };
  context.reserve_download =
      [&record, reserve_fails](
          std::string_view suggested) -> tl::expected<std::filesystem::path, DownloadError> {
    record.reserved.emplace_back(suggested);
    if (reserve_fails) return tl::unexpected(DownloadError{"disk full"});
    return std::filesystem::path("/downloads") / std::string(suggested);
  };
  context.default_handler_name = [](std::string_view scheme) -> std::optional<std::string> {
    auto it = kRegistered.find(scheme);
    if (it == kRegistered.end()) return std::nullopt;
    return it->second;
  };
  context.ask = [&record](const std::string& question, const std::string& url,
                          std::function<void(bool)> answer) {
    record.asked.push_back(question + " | " + url);
    record.pending.push_back(std::move(answer));
  };
  return make_handlers(std::move(context));
}

TEST(Handlers, ALinkToAnotherApplicationAsksOnceAndOpenHandsItOver) {
  struct Case {
    const char* url;
    std::vector<std::string> asked;
    bool answer;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      // The URL in its serialized form, as every hand-over sends it.
      {"zoommtg://zoom.us/join?confno=123&pwd=a b",
       {"Open this link with Zoom? | zoommtg://zoom.us/join?confno=123&pwd=a%20b"},
       true,
       {"zoommtg://zoom.us/join?confno=123&pwd=a%20b"}},
      {"zoommtg://zoom.us/join?confno=123",
       {"Open this link with Zoom? | zoommtg://zoom.us/join?confno=123"},
       false,
       {}},
      {"SLACK://open?team=T1",
       {"Open this link with Slack? | slack://open?team=T1"},
       true,
       {"slack://open?team=T1"}},
      {"x-custom:thing",
       {"Open this link with Custom & Co? | x-custom:thing"},
       true,
       {"x-custom:thing"}},
      // Nothing registered: no question, nothing opened.
      {"msteams:/l/meetup-join/1", {}, true, {}},
      {"not a url", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    handlers.on_other_application(c.url);
    EXPECT_EQ(record.asked, c.asked);
    EXPECT_TRUE(record.opened.empty()) << "handed over before the answer";
    for (auto& answer : record.pending) answer(c.answer);
    EXPECT_EQ(record.opened, c.opened);
    EXPECT_TRUE(record.loaded.empty());
  }
}

TEST(Handlers, APageCannotPileQuestionsUp) {
  Record record;
  auto handlers = recording_handlers(record);
  for (int i = 0; i < 50; ++i) {
    handlers.on_other_application("zoommtg://zoom.us/join?n=" + std::to_string(i));
  }
  ASSERT_EQ(record.asked.size(), 1u) << "one question while the first is open";
  record.pending.front()(false);
  // Once answered, the next link asks again.
  handlers.on_other_application("slack://open");
  ASSERT_EQ(record.asked.size(), 2u);
  record.pending.back()(true);
  EXPECT_EQ(record.opened, (std::vector<std::string>{"slack://open"}));
}

TEST(Handlers, NavigationKeepsOurPagesAndHandsOthersToTheSystem) {
  struct Case {
    const char* url;
    bool proceeds;
    std::vector<std::string> opened;  // serialized
  };
  const Case cases[] = {
      {"https://service.example/page?x=1", true, {}},
      {"about:blank", true, {}},
      {"https://Other.Example/a b", false, {"https://other.example/a%20b"}},
      {"https://sub.service.example/", false, {"https://sub.service.example/"}},
      {"mailto:someone@service.example", false, {"mailto:someone@service.example"}},
      {"tel:+1 555 0100", false, {"tel:+1 555 0100"}},
      // Strings the parser rejects are not ours to judge: the web view decides.
      {"https://service.example:99999/", true, {}},
      {"https://exa mple.com/", true, {}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    EXPECT_EQ(handlers.on_navigation(c.url), c.proceeds);
    EXPECT_EQ(record.opened, c.opened);
    EXPECT_TRUE(record.loaded.empty());
  }
}

TEST(Handlers, NewWindowLoadsOurUrlsInMainAndOpensTheRestOutside) {
  struct Case {
    const char* url;
    std::vector<std::string> loaded;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"https://service.example/other", {"https://service.example/other"}, {}},
      {"HTTP://SERVICE.EXAMPLE:8080/", {"http://service.example:8080/"}, {}},
      {"about:blank", {"about:blank"}, {}},
      {"data:text/plain,hi", {"data:text/plain,hi"}, {}},
      {"https://other.example/", {}, {"https://other.example/"}},
      {"mailto:a@b.example", {}, {"mailto:a@b.example"}},
      // Unparseable: denied, and nothing else happens.
      {"https://[::1/", {}, {}},
      {"not a url", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    handlers.on_new_window(c.url);
    EXPECT_EQ(record.loaded, c.loaded);
    EXPECT_EQ(record.opened, c.opened);
  }
}

// The context menu's link items: the service's links stay in the window and are never
// handed out; any other link (and one that does not parse) is no link of the window's,
// and "Open Link in Browser" hands it out only when it parses.
TEST(Handlers, ContextMenuLinksStayOrGoToTheBrowser) {
  struct Case {
    const char* url;
    bool stays;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"https://service.example/inbox", true, {}},
      {"https://other.example/x", false, {"https://other.example/x"}},
      {"https://service.example.evil.example/", false, {"https://service.example.evil.example/"}},
      {"mailto:a@service.example", false, {"mailto:a@service.example"}},
      {"not a url", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    ASSERT_TRUE(handlers.stays_in_window && handlers.open_in_browser);
    EXPECT_EQ(handlers.stays_in_window(c.url), c.stays);
    handlers.open_in_browser(c.url);
    EXPECT_EQ(record.opened, c.opened);
    EXPECT_TRUE(record.loaded.empty());
  }
}

TEST(Handlers, DownloadsGoToTheReservedFileOrAreCancelled) {
  Record record;
  auto handlers = recording_handlers(record);
  EXPECT_EQ(handlers.on_download_requested("https://service.example/r", "report.pdf"),
            std::optional<std::string>("/downloads/report.pdf"));
  // From another host too: the web view decided it is a download, not a page.
  EXPECT_EQ(handlers.on_download_requested("https://other.example/r", "x.bin"),
            std::optional<std::string>("/downloads/x.bin"));
  EXPECT_EQ(handlers.on_download_requested("https://exa mple.com/", "y.bin"), std::nullopt);
  EXPECT_EQ(record.reserved, (std::vector<std::string>{"report.pdf", "x.bin"}));
  EXPECT_TRUE(record.opened.empty());

  Record failing;
  auto no_room = recording_handlers(failing, /*reserve_fails=*/true);
  EXPECT_EQ(no_room.on_download_requested("https://service.example/r", "report.pdf"), std::nullopt);
}

}  // namespace
}  // namespace quenlo::navigation
