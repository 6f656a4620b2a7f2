#include "desktop/badge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/testing.h"

namespace quenlo::desktop {
namespace {

const service::ServiceOrigin kService = *service::ServiceOrigin::create("service.example", 8443);
constexpr char kPage[] = "https://service.example:8443/inbox";

// A count read where there is none puts a wrong number on the dock; one missed hides
// the user's unread mail.
TEST(CountInTitle, OnlyALeadingCountInParentheses) {
  struct Case {
    const char* title;
    std::optional<int64_t> count;
  };
  const Case cases[] = {
      {"(3) Inbox", 3},
      {"(12) Chat - Service", 12},
      {"(3)", 3},
      {"(0) Inbox", 0},
      {"(99+) Chat", 99},
      {"(123456789) Inbox", 123456789},
      // Not a count at the start, or not a plain count.
      {"Inbox (3)", std::nullopt},
      {" (3) Inbox", std::nullopt},
      {"(3)Inbox", std::nullopt},
      {"(3 new) Inbox", std::nullopt},
      {"(-3) Inbox", std::nullopt},
      {"(+3) Inbox", std::nullopt},
      {"(3.5) Inbox", std::nullopt},
      {"() Inbox", std::nullopt},
      {"(+) Inbox", std::nullopt},
      {"(1234567890) Inbox", std::nullopt},  // more digits than a count of mail has
      {"(\xd9\xa3) Inbox", std::nullopt},    // ARABIC-INDIC DIGIT THREE
      {"(3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(count_in_title(c.title), c.count);
  }
}

// The page script speaks three words; anything else (a page's own hand-made message
// through the same event) changes nothing.
TEST(ParseBadgeMessage, OnlyWhatThePageScriptSends) {
  using Kind = Badge::Kind;
  struct Case {
    const char* message;
    std::optional<Badge> badge;
  };
  const Case cases[] = {
      {"set:1", Badge{Kind::Count, 1}},
      {"set:42", Badge{Kind::Count, 42}},
      {"set:9007199254740991", Badge{Kind::Count, kMaxBadgeCount}},
      {"flag", Badge{Kind::Flag, 0}},
      {"clear", Badge{}},
      {"set:0", std::nullopt},  // the script sends "clear" for 0
      {"set:007", std::nullopt},
      {"set:9007199254740992", std::nullopt},
      {"set:99999999999999999999", std::nullopt},
      {"set:-1", std::nullopt},
      {"set:1e3", std::nullopt},
      {"set:", std::nullopt},
      {"set: 3", std::nullopt},
      {"SET:3", std::nullopt},
      {"clear ", std::nullopt},
      {"", std::nullopt},
      {"{\"count\":3}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_badge_message(c.message), c.badge);
  }
}

TEST(BadgeState, TitleCountsUntilThePageUsesTheBadgingApi) {
  BadgeState state(kService);
  EXPECT_TRUE(state.title_changed(kPage, "(3) Inbox"));
  EXPECT_EQ(state.badge(), (Badge{Badge::Kind::Count, 3}));
  EXPECT_FALSE(state.title_changed(kPage, "(3) Inbox - again"));  // same count: no change
  // A page between two titles has none for a moment: the count stays.
  EXPECT_FALSE(state.title_changed(kPage, ""));
  EXPECT_EQ(state.badge().count, 3);
  EXPECT_TRUE(state.title_changed(kPage, "Inbox"));
  EXPECT_EQ(state.badge(), Badge{});
  EXPECT_TRUE(state.title_changed(kPage, "(5) Inbox"));

  // The page sets its badge itself: from now on the title says nothing.
  EXPECT_TRUE(state.message(kPage, "set:7"));
  EXPECT_EQ(state.badge(), (Badge{Badge::Kind::Count, 7}));
  EXPECT_FALSE(state.title_changed(kPage, "(9) Inbox"));
  EXPECT_FALSE(state.title_changed(kPage, "Inbox"));
  EXPECT_EQ(state.badge().count, 7);
  EXPECT_TRUE(state.message(kPage, "flag"));
  EXPECT_EQ(state.badge().kind, Badge::Kind::Flag);
  EXPECT_TRUE(state.message(kPage, "clear"));
  EXPECT_EQ(state.badge(), Badge{});
  EXPECT_FALSE(state.message(kPage, "clear"));
}

// Another page in the main frame (a page the window should never show, or one shown
// through a redirect the policy let by) sets no count, by title or by message.
TEST(BadgeState, OnlyTheServicesOwnPageSetsIt) {
  const char* other_pages[] = {
      "https://evil.example/",
      "https://service.example/",  // another port: another origin
      "http://service.example:8443/",
      "https://service.example.evil.example:8443/",
      "about:blank",
      "data:text/html,(3) x",
      "",
  };
  for (const char* page : other_pages) {
    SCOPED_TRACE(page);
    BadgeState state(kService);
    EXPECT_FALSE(state.title_changed(page, "(3) Inbox"));
    EXPECT_FALSE(state.message(page, "set:3"));
    EXPECT_EQ(state.badge(), Badge{});
    // A foreign page's message does not switch the title off either.
    EXPECT_TRUE(state.title_changed(kPage, "(2) Inbox"));
  }
}

TEST(BadgeLabel, SaysTheCountOrThatThereIsSomething) {
  EXPECT_EQ(badge_label(Badge{Badge::Kind::Count, 1}), "1 unread");
  EXPECT_EQ(badge_label(Badge{Badge::Kind::Count, 120}), "120 unread");
  EXPECT_EQ(badge_label(Badge{Badge::Kind::Flag, 0}), "New activity");
  EXPECT_EQ(badge_label(Badge{}), "");
}

// The page script in a real JavaScript engine (node) over a small fake of the page: what
// each call sends to the program and what the page's promise gives back. A wrong
// argument must reject as the Badging API does, and never reach the launcher.
TEST(BadgePageScript, SendsWhatTheBadgingApiMeansAndRejectsTheRest) {
  ASSERT_TRUE(std::filesystem::exists(QUENLO_NODE))
      << "node is needed to run the page script: " << QUENLO_NODE;
  quenlo::testing::TempDir scratch;
  quenlo::testing::write_file(scratch / "badge.js", badge_page_script());
  // Each case is an expression of `navigator`; the driver prints, per case, what was
  // sent and how the promise settled.
  const std::string driver = R"JS('use strict';
const fs = require('node:fs');
class Navigator {}
class FakeEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } }
const sent = [];
const doc = {};
globalThis.window = globalThis;
globalThis.Navigator = Navigator;
globalThis.CustomEvent = FakeEvent;
globalThis.document = doc;
globalThis.EventTarget = { prototype: { dispatchEvent(event) {
  if (this === doc) sent.push(event.type + ' ' + event.detail);
  return true;
} } };
(0, eval)(fs.readFileSync(process.argv[2], 'utf8'));
// The page replaces the globals the script took at start: nothing changes.
globalThis.CustomEvent = function () { throw new Error('replaced'); };
const navigator = new Navigator();
const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
(async () => {
  const lines = [];
  for (const expression of cases) {
    sent.length = 0;
    let settled;
    try {
      await eval(expression);
      settled = 'resolved';
    } catch (e) {
      settled = 'rejected ' + e.name;
    }
    lines.push(sent.join(',') + '|' + settled);
  }
  console.log(JSON.stringify({ lines, length: navigator.setAppBadge.length,
    enumerable: Object.keys(Navigator.prototype).sort() }));
})();
)JS";
  quenlo::testing::write_file(scratch / "driver.js", driver);
  struct Case {
    const char* call;
    const char* result;  // what was sent, "|", how the promise settled
  };
  const Case cases[] = {
      {"navigator.setAppBadge(3)", "quenlo-badge set:3|resolved"},
      {"navigator.setAppBadge(3.9)", "quenlo-badge set:3|resolved"},
      {"navigator.setAppBadge('12')", "quenlo-badge set:12|resolved"},
      {"navigator.setAppBadge(9007199254740991)", "quenlo-badge set:9007199254740991|resolved"},
      {"navigator.setAppBadge(0)", "quenlo-badge clear|resolved"},
      {"navigator.setAppBadge(-0.5)", "quenlo-badge clear|resolved"},
      {"navigator.setAppBadge()", "quenlo-badge flag|resolved"},
      {"navigator.setAppBadge(undefined)", "quenlo-badge flag|resolved"},
      {"navigator.clearAppBadge()", "quenlo-badge clear|resolved"},
      // [EnforceRange] unsigned long long: out of range or not a number is a TypeError.
      {"navigator.setAppBadge(-1)", "|rejected TypeError"},
      {"navigator.setAppBadge(9007199254740992)", "|rejected TypeError"},
      {"navigator.setAppBadge(NaN)", "|rejected TypeError"},
      {"navigator.setAppBadge(Infinity)", "|rejected TypeError"},
      {"navigator.setAppBadge('three')", "|rejected TypeError"},
      {"navigator.setAppBadge(3n)", "|rejected TypeError"},
      {"navigator.setAppBadge(Symbol())", "|rejected TypeError"},
  };
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  quenlo::testing::write_file(scratch / "cases.json", calls.dump());
  const auto run =
      quenlo::testing::run({QUENLO_NODE, (scratch / "driver.js").string(),
                            (scratch / "badge.js").string(), (scratch / "cases.json").string()},
                           scratch.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto out = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out << run.err;
  ASSERT_EQ(out["lines"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].call);
    EXPECT_EQ(out["lines"][i], cases[i].result);
  }
  // As the engine's own would be: the argument optional, both methods on the prototype.
  EXPECT_EQ(out["length"], 0);
  EXPECT_EQ(out["enumerable"], nlohmann::json::array({"clearAppBadge", "setAppBadge"}));
}

}  // namespace
}  // namespace quenlo::desktop
