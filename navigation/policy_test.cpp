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
  context.link_scheme = "com.quenlo.desktop";
  return make_handlers(std::move(context));
}

// A page that follows a link of the program's own scheme gets the service page it names
// in the window, straight away; the link never goes to the system (whose handler for the
// scheme is this program), and a link that names anything else goes nowhere. However the
// page reaches it: a navigation, a new window, or the engine's "another application".
TEST(Handlers, TheProgramsOwnLinksStayInTheProgram) {
  struct Case {
    const char* url;
    std::vector<std::string> loaded;
  };
  const Case cases[] = {
      {"com.quenlo.desktop:/callback?code=abc&state=xyz",
       {"https://service.example/callback?code=abc&state=xyz"}},
      {"COM.QUENLO.DESKTOP:///inbox#top", {"https://service.example/inbox#top"}},
      {"com.quenlo.desktop://other.example/callback", {}},
      {"com.quenlo.desktop:https://other.example/", {}},
      {"com.quenlo.desktop:/%2F%2Fother.example/", {}},
      {"com.quenlo.desktop:/a%0D%0Ab", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    EXPECT_FALSE(handlers.on_navigation(c.url, /*user_gesture=*/true))
        << "the engine must not load the link itself";
    EXPECT_EQ(record.loaded, c.loaded);
    handlers.on_new_window(c.url, /*user_gesture=*/true);
    handlers.on_other_application(c.url);
    EXPECT_TRUE(record.opened.empty()) << record.opened.front();
    EXPECT_TRUE(record.asked.empty()) << record.asked.front();
  }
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
    EXPECT_EQ(handlers.on_navigation(c.url, /*user_gesture=*/true), c.proceeds);
    EXPECT_EQ(record.opened, c.opened);
    EXPECT_TRUE(record.loaded.empty());
  }
}

// Every request here follows a click the program saw and the engine vouches for, so the
// table shows what the URL alone decides.
TEST(Handlers, NewWindowLoadsOnlyOurWebPagesInMainAndOpensOtherHostsOutside) {
  struct Case {
    const char* url;
    std::vector<std::string> loaded;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"https://service.example/other", {"https://service.example/other"}, {}},
      {"HTTP://SERVICE.EXAMPLE:8080/", {"http://service.example:8080/"}, {}},
      {"https://other.example/", {}, {"https://other.example/"}},
      {"mailto:a@b.example", {}, {"mailto:a@b.example"}},
      {"tel:+15550100", {}, {"tel:+15550100"}},
      // Schemes that carry their own content, or none: loading them into the window
      // would show a page of the requester's making (a fake sign-in form) or a blank one
      // as the service. Nothing opens anywhere.
      {"about:blank", {}, {}},
      {"data:text/html,<form><input type=password></form>", {}, {}},
      {"blob:https://service.example/0b7a7c1e-1f1c-4b7e-9d7e-2f1e5c3a9b10", {}, {}},
      {"file:///etc/hostname", {}, {}},
      {"FILE:///home/user/Downloads/page.html", {}, {}},
      {"javascript:alert(1)", {}, {}},
      {"zoommtg://zoom.us/join?confno=1", {}, {}},
      {"ftp://service.example/", {}, {}},
      // Unparseable: denied, and nothing else happens.
      {"https://[::1/", {}, {}},
      {"not a url", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    handlers.on_user_action();
    handlers.on_new_window(c.url, /*user_gesture=*/true);
    EXPECT_EQ(record.loaded, c.loaded);
    EXPECT_EQ(record.opened, c.opened);
    EXPECT_TRUE(record.asked.empty());
  }
}

// The service's own script may open its pages without a click (after a request it
// waited for, say): no user action is needed for what stays in the window.
TEST(Handlers, OurPagesLoadFromANewWindowRequestWithoutAUserAction) {
  Record record;
  auto handlers = recording_handlers(record);
  handlers.on_new_window("https://service.example/a", /*user_gesture=*/false);
  handlers.on_new_window("https://service.example/b", /*user_gesture=*/false);
  EXPECT_EQ(record.loaded,
            (std::vector<std::string>{"https://service.example/a", "https://service.example/b"}));
  EXPECT_TRUE(record.opened.empty());
}

// Hand-overs to the default application follow the user's actions. Each step of a case
// is one event:
//   a  the user pressed a button or a key in the view (the program's own evidence)
//   c  the main frame committed a new page
//   W  a new window of another host, with the engine's user gesture
//   w  a new window of another host, without one
//   N  a navigation to another host (a link, a redirect, a frame), with the gesture
//   n  a navigation to another host without one
TEST(Handlers, HandOversNeedAUserActionOneEach) {
  struct Case {
    const char* steps;
    size_t opened;
    const char* why;
  };
  const Case cases[] = {
      {"wwwwwwwwwwwwwwwwwwwwwwwwwwwwww", 0, "a frame's script with no click opens nothing"},
      {"aWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 1, "one click, one pop-up, however many it asks for"},
      {"W", 0, "the engine's gesture alone is not the user's: no press reached the view"},
      {"aw", 0, "a press elsewhere does not let script without a gesture through"},
      {"awW", 1, "the press is still there for the request that has its gesture"},
      {"aWaW", 2, "each click its own pop-up"},
      {"aaaaaWWW", 1, "presses do not pile up into a stock of pop-ups"},
      {"acW", 0, "a press counts for the page it was made on"},
      {"nnnnnnnnnnnn", 1, "frames of other hosts with no click: the first one, once per page"},
      {"NNNN", 1, "a gesture the program saw no press for is no user action"},
      {"anananan", 1, "typing while a timer makes frames gives the frames nothing"},
      {"nncnn", 2, "a new page has its own one"},
      {"aNNN", 2, "a click's own, and the page's one"},
      {"aNaNaN", 3, "a link clicked three times goes out three times"},
      {"naWn", 2, "the page's one, then the click's pop-up"},
      {"aNWW", 1, "a click spent on a link opens no pop-up as well"},
      {"ccccnnnn", 1, "commits give no more than one each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.steps) + ": " + c.why);
    Record record;
    auto handlers = recording_handlers(record);
    int n = 0;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      const std::string url = "https://other.example/" + std::to_string(n++);
      switch (*step) {
        case 'a':
          handlers.on_user_action();
          break;
        case 'c':
          handlers.on_page_committed();
          break;
        case 'W':
          handlers.on_new_window(url, true);
          break;
        case 'w':
          handlers.on_new_window(url, false);
          break;
        case 'N':
          EXPECT_FALSE(handlers.on_navigation(url, true)) << "the window moved";
          break;
        case 'n':
          EXPECT_FALSE(handlers.on_navigation(url, false)) << "the window moved";
          break;
        default:
          FAIL() << "unknown step " << *step;
      }
    }
    EXPECT_EQ(record.opened.size(), c.opened);
    EXPECT_TRUE(record.loaded.empty());
  }
}

// Whoever asks (a link, a frame, a file dropped on the view, the program's own load), the
// main frame never shows a local file; everything else is the engine's business.
TEST(Handlers, TheMainFrameNeverShowsAFile) {
  struct Case {
    const char* url;
    bool shown;
  };
  const Case cases[] = {
      {"file:///home/user/Downloads/invoice.html", false},
      {"FILE:///etc/hostname", false},
      {"file://localhost/tmp/x.html", false},
      {"file:/tmp/x.html", false},
      {"https://service.example/", true},
      {"https://other.example/", true},  // judged (and refused) when it was asked for
      {"about:blank", true},
      {"data:text/html,hi", true},  // the engine refuses such pages at the top itself
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Record record;
    auto handlers = recording_handlers(record);
    EXPECT_EQ(handlers.on_main_frame_page(c.url), c.shown);
    EXPECT_TRUE(record.opened.empty());
    EXPECT_TRUE(record.loaded.empty());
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
