#include "desktop/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::desktop {
namespace {

using namespace std::chrono_literals;

// The desktop's notification service: records what it is asked and answers Notify when
// the test says so (or at once).
class RecordingNotifier : public platform::Notifier {
 public:
  void show(const platform::DesktopNotification& notification,
            std::function<void(uint32_t)> shown) override {
    shows.push_back(notification);
    const uint32_t id = notification.replaces != 0 ? notification.replaces : next_id++;
    if (answer_at_once) {
      shown(refuse ? 0 : id);
    } else {
      pending.push_back([shown, id] { shown(id); });
    }
  }
  void withdraw(uint32_t id) override { withdrawn.push_back(id); }
  void set_handlers(std::function<void(uint32_t, const std::string&)> a,
                    std::function<void(uint32_t)> c) override {
    activated = std::move(a);
    closed = std::move(c);
  }

  std::vector<platform::DesktopNotification> shows;
  std::vector<uint32_t> withdrawn;
  std::vector<std::function<void()>> pending;
  std::function<void(uint32_t, const std::string&)> activated;
  std::function<void(uint32_t)> closed;
  uint32_t next_id = 1;
  bool answer_at_once = true;
  bool refuse = false;
};

// What a page sees of its notification.
class PageNote : public platform::PageNotification {
 public:
  PageNote(uint64_t id, std::string title, std::string body = "", std::string tag = "")
      : m_id(id), m_title(std::move(title)), m_body(std::move(body)), m_tag(std::move(tag)) {}
  uint64_t id() const override { return m_id; }
  const std::string& title() const override { return m_title; }
  const std::string& body() const override { return m_body; }
  const std::string& tag() const override { return m_tag; }
  void clicked() override { ++clicks; }
  void closed() override { ++closes; }
  void shown(uint32_t desktop_id) override { shown_as.push_back(desktop_id); }
  int clicks = 0;
  int closes = 0;
  std::vector<uint32_t> shown_as;  // the desktop ids it was told, in order

 private:
  uint64_t m_id;
  std::string m_title, m_body, m_tag;
};

class CenterTest : public ::testing::Test {
 protected:
  CenterTest()
      : m_center(
            &m_notifier, {"Quenlo", "com.quenlo.desktop", "com.quenlo.desktop"},
            [this](const std::string& token) {
              ++m_fronted;
              m_tokens.push_back(token);
            },
            [this] { return m_now; }) {}

  std::shared_ptr<PageNote> show(uint64_t id, std::string title = "t", std::string tag = "") {
    auto note = std::make_shared<PageNote>(id, std::move(title), "body", std::move(tag));
    m_center.show(note);
    return note;
  }

  std::chrono::steady_clock::time_point m_now{};
  RecordingNotifier m_notifier;
  int m_fronted = 0;
  std::vector<std::string> m_tokens;  // the activation token of each bring-to-front
  NotificationCenter m_center;
};

TEST_F(CenterTest, ShowsWithTheProgramsNameAndIcon) {
  auto note = show(1, "Hello");
  ASSERT_EQ(m_notifier.shows.size(), 1u);
  EXPECT_EQ(m_notifier.shows[0].app_name, "Quenlo");
  EXPECT_EQ(m_notifier.shows[0].icon, "com.quenlo.desktop");
  EXPECT_EQ(m_notifier.shows[0].app_id, "com.quenlo.desktop");
  EXPECT_EQ(m_notifier.shows[0].title, "Hello");
  EXPECT_EQ(m_notifier.shows[0].body, "body");
  EXPECT_EQ(note->closes, 0);
}

TEST_F(CenterTest, ClickBringsTheWindowForwardAndTellsThePage) {
  auto first = show(1);
  auto second = show(2);
  m_notifier.activated(2, "token-for-2");
  EXPECT_EQ(m_fronted, 1);
  EXPECT_EQ(second->clicks, 1);
  EXPECT_EQ(first->clicks, 0);
  // The desktop's permission to come forward goes with the window's request.
  EXPECT_EQ(m_tokens, std::vector<std::string>{"token-for-2"});
  // An id the program never showed (another program's notification) is not ours, and
  // its token is not used.
  m_notifier.activated(77, "token-for-77");
  EXPECT_EQ(m_fronted, 1);
  EXPECT_EQ(m_tokens, std::vector<std::string>{"token-for-2"});
}

TEST_F(CenterTest, PageCloseWithdrawsAndDesktopCloseTellsThePage) {
  auto first = show(1);
  auto second = show(2);
  m_center.page_closed(1);
  EXPECT_EQ(m_notifier.withdrawn, std::vector<uint32_t>{1});
  EXPECT_EQ(first->closes, 0) << "the page closed it itself";
  m_notifier.closed(2);
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(m_center.tracked(), 0u);
  // The desktop's echo of a withdrawal, and clicks on closed ones, change nothing.
  m_notifier.closed(1);
  m_notifier.activated(2, "");
  EXPECT_EQ(second->clicks, 0);
  EXPECT_EQ(m_fronted, 0);
}

// A notification learns the desktop's id for it once the desktop has answered (a
// service worker's notification answers the engine with it); one the desktop refused or
// the budget held back learns none and is closed instead.
TEST_F(CenterTest, EachShownNotificationLearnsItsDesktopId) {
  m_notifier.answer_at_once = false;
  auto first = show(1, "t", "chat");
  auto second = show(2, "t", "chat");  // takes the first's place before the answer
  EXPECT_TRUE(first->shown_as.empty());
  m_notifier.pending.at(0)();  // the first's answer: the second goes out replacing it
  EXPECT_TRUE(first->shown_as.empty()) << "the replaced one is told nothing";
  EXPECT_EQ(first->closes, 1);
  ASSERT_EQ(m_notifier.pending.size(), 2u);
  EXPECT_EQ(m_notifier.shows.at(1).replaces, 1u);
  m_notifier.pending.at(1)();
  EXPECT_EQ(second->shown_as, std::vector<uint32_t>{1});

  m_notifier.answer_at_once = true;
  m_notifier.refuse = true;
  auto refused = show(3);
  EXPECT_TRUE(refused->shown_as.empty());
  EXPECT_EQ(refused->closes, 1);
  m_notifier.refuse = false;
  for (uint64_t id = 4; id < 4 + kBurst; ++id) show(id);  // the rest of the budget and more
  auto held = show(100);
  EXPECT_TRUE(held->shown_as.empty());
  EXPECT_EQ(held->closes, 1);
}

// A page may close a notification before the desktop has even said which id it got.
TEST_F(CenterTest, ClosedBeforeTheDesktopAnsweredIsWithdrawnOnArrival) {
  m_notifier.answer_at_once = false;
  show(1);
  m_center.page_closed(1);
  EXPECT_TRUE(m_notifier.withdrawn.empty());
  m_notifier.pending.at(0)();
  EXPECT_EQ(m_notifier.withdrawn, std::vector<uint32_t>{1});
  EXPECT_EQ(m_center.tracked(), 0u);
}

TEST_F(CenterTest, RefusedByTheDesktopIsClosedForThePage) {
  m_notifier.refuse = true;
  auto note = show(1);
  EXPECT_EQ(note->closes, 1);
  EXPECT_EQ(m_center.tracked(), 0u);
}

TEST(CenterWithoutService, ClosesForThePage) {
  NotificationCenter center(
      nullptr, {}, [](const std::string&) {}, [] { return std::chrono::steady_clock::now(); });
  auto note = std::make_shared<PageNote>(1, "t");
  center.show(note);
  EXPECT_EQ(note->closes, 1);
}

// Thousands a second must not reach the desktop.
TEST_F(CenterTest, AFloodIsHeldToTheBudget) {
  std::vector<std::shared_ptr<PageNote>> notes;
  for (int i = 1; i <= 5000; ++i) notes.push_back(show(i));
  EXPECT_EQ(m_notifier.shows.size(), static_cast<size_t>(kBurst));
  int closed = 0;
  for (auto& note : notes) closed += note->closes;
  EXPECT_EQ(closed, 5000 - kBurst) << "the dropped ones are closed for the page";

  m_now += kRefill;
  show(9001);
  show(9002);
  EXPECT_EQ(m_notifier.shows.size(), static_cast<size_t>(kBurst) + 1);
  m_now += kRefill * 100;
  for (int i = 0; i < 10; ++i) show(10000 + i);
  EXPECT_EQ(m_notifier.shows.size(), static_cast<size_t>(kBurst) * 2 + 1)
      << "a long pause earns no more than one burst";
}

TEST_F(CenterTest, SameTagReplacesInPlace) {
  auto first = show(1, "one", "chat");
  auto second = show(2, "two", "chat");
  ASSERT_EQ(m_notifier.shows.size(), 2u);
  EXPECT_EQ(m_notifier.shows[1].replaces, 1u);
  EXPECT_EQ(first->closes, 1);
  EXPECT_TRUE(m_notifier.withdrawn.empty());
  m_notifier.activated(1, "");  // the desktop keeps the id of the replaced one
  EXPECT_EQ(second->clicks, 1);
  EXPECT_EQ(first->clicks, 0);
  auto other = show(3, "three", "mail");
  EXPECT_EQ(m_notifier.shows[2].replaces, 0u);
}

// A newer notification with the tag that comes before the desktop answered for the older
// one waits for that answer and then replaces it in place; nothing is withdrawn.
TEST_F(CenterTest, SameTagBeforeTheDesktopAnsweredStillReplacesInPlace) {
  m_notifier.answer_at_once = false;
  auto first = show(1, "one", "chat");
  auto second = show(2, "two", "chat");
  auto third = show(3, "three", "chat");
  ASSERT_EQ(m_notifier.shows.size(), 1u) << "a replacement went out before the answer";
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(second->closes, 1);
  m_notifier.pending.at(0)();  // the desktop names the first: 1
  ASSERT_EQ(m_notifier.shows.size(), 2u);
  EXPECT_EQ(m_notifier.shows[1].replaces, 1u);
  EXPECT_EQ(m_notifier.shows[1].title, "three");
  m_notifier.pending.at(1)();
  EXPECT_TRUE(m_notifier.withdrawn.empty());
  EXPECT_EQ(m_center.tracked(), 1u);
  m_notifier.activated(1, "");
  EXPECT_EQ(third->clicks, 1);
  EXPECT_EQ(third->closes, 0);

  // Closed by the page while its replacement waited: withdrawn on the answer.
  auto fourth = show(4, "four", "mail");
  auto fifth = show(5, "five", "mail");
  m_center.page_closed(5);
  m_notifier.pending.at(2)();
  EXPECT_EQ(m_notifier.withdrawn, std::vector<uint32_t>{2});
  EXPECT_EQ(m_center.tracked(), 1u);
}

TEST_F(CenterTest, KeepsAtMostMaxShown) {
  m_now += kRefill * 1000;
  std::vector<std::shared_ptr<PageNote>> notes;
  for (size_t i = 1; i <= kMaxShown + 1; ++i) {
    m_now += kRefill;
    notes.push_back(show(i));
  }
  EXPECT_EQ(m_center.tracked(), kMaxShown);
  EXPECT_EQ(m_notifier.withdrawn, std::vector<uint32_t>{1});
  EXPECT_EQ(notes[0]->closes, 1);
}

TEST(CutUtf8, NeverSplitsACharacter) {
  struct Case {
    const char* text;
    size_t max;
    const char* cut;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"},  // é is two bytes
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},  // a four-byte emoji does not fit in three
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_utf8(c.text, c.max), c.cut);
  }
  EXPECT_EQ(cut_utf8(std::string(100000, 'x'), kMaxBodyBytes).size(), kMaxBodyBytes);
}

}  // namespace
}  // namespace quenlo::desktop
