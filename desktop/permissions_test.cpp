#include "desktop/permissions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/origin_testing.h"

namespace quenlo::desktop {
namespace {

using platform::OriginSource;
using platform::PermissionKind;
using platform::PermissionRequest;
using platform::PermissionState;

// Must stay the serialized form of what service_origin() builds, or the rows that expect Allow or
// Ask would all turn into Deny.
constexpr char kOrigin[] = "https://service.example:8443";

// The host is given in mixed case while kOrigin is lower case, so a match also shows that letter
// case in the configured host does not matter.
service::ServiceOrigin service_origin() {
  return service::ServiceOrigin::create("Service.Example", 8443).value();
}

// A grant to the wrong origin gives another site the user's microphone: over the table of
// hostile origins, a request is judged (and a query answered) as the service's exactly
// when the service's origin contains it.
TEST(Judge, OnlyTheServicesOriginOverHostileOrigins) {
  for (const service::testing::OriginCase& c : service::testing::kHostileOrigins) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.service_host);
    const service::ServiceOrigin service = service::testing::service_of(c);
    // Each kind is judged with a source under which a matching origin is not refused: the
    // requesting frame for notifications, the main frame for the microphone. A Deny in this loop
    // therefore comes from the origin alone.
    EXPECT_EQ(
        judge({PermissionKind::Notifications, c.text, OriginSource::RequestingFrame}, service),
        c.on_origin ? Verdict::Allow : Verdict::Deny);
    EXPECT_EQ(judge({PermissionKind::Microphone, c.text, OriginSource::MainFrame}, service),
              c.on_origin ? Verdict::Ask : Verdict::Deny);
    const PermissionBroker broker("Quenlo", service, [](std::string, std::function<void(bool)>) {});
    // query() takes no origin source, so unlike a request, a notification query is settled by the
    // origin alone.
    EXPECT_EQ(broker.query(PermissionKind::Notifications, c.text),
              c.on_origin ? PermissionState::Granted : PermissionState::Denied);
  }
  // No service: nothing is its.
  EXPECT_EQ(judge({PermissionKind::Notifications, kOrigin, OriginSource::RequestingFrame}, {}),
            Verdict::Deny);
}

TEST(Judge, AsksForDevicesDeniesTheRest) {
  struct Case {
    PermissionKind kind;
    const char* origin;
    OriginSource source;
    Verdict verdict;
    bool delegated = false;
  };
  const Case cases[] = {
      {PermissionKind::Microphone, kOrigin, OriginSource::MainFrame, Verdict::Ask},
      {PermissionKind::Camera, kOrigin, OriginSource::MainFrame, Verdict::Ask},
      {PermissionKind::CameraAndMicrophone, kOrigin, OriginSource::MainFrame, Verdict::Ask},
      {PermissionKind::Screen, kOrigin, OriginSource::MainFrame, Verdict::Ask},
      {PermissionKind::Notifications, kOrigin, OriginSource::RequestingFrame, Verdict::Allow},
      // A notification request named only by the main frame may come from a frame of
      // another origin inside the service's page.
      {PermissionKind::Notifications, kOrigin, OriginSource::MainFrame, Verdict::Deny},
      {PermissionKind::Geolocation, kOrigin, OriginSource::MainFrame, Verdict::Ask},
      {PermissionKind::Geolocation, kOrigin, OriginSource::MainFrame, Verdict::Deny, true},
      {PermissionKind::Geolocation, "https://evil.example", OriginSource::MainFrame, Verdict::Deny},
      {PermissionKind::Other, kOrigin, OriginSource::RequestingFrame, Verdict::Deny},
      // The service's page hands the microphone to a frame of another origin: the request
      // named by the main frame may be that frame's.
      {PermissionKind::Microphone, kOrigin, OriginSource::MainFrame, Verdict::Deny, true},
      {PermissionKind::Screen, kOrigin, OriginSource::MainFrame, Verdict::Deny, true},
      {PermissionKind::Camera, kOrigin, OriginSource::RequestingFrame, Verdict::Ask, true},
      // Other origins are never asked about.
      {PermissionKind::Microphone, "https://evil.example", OriginSource::MainFrame, Verdict::Deny},
      {PermissionKind::Screen, "http://service.example:8443", OriginSource::MainFrame,
       Verdict::Deny},
      {PermissionKind::Notifications, "null", OriginSource::RequestingFrame, Verdict::Deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(judge({c.kind, c.origin, c.source, c.delegated}, service_origin()), c.verdict);
  }
}

// Compares whole sentences because the wording is not uniform: devices are "used" but the screen
// is "shared", and the pair names the camera first.
TEST(QuestionFor, NamesWhatIsAskedFor) {
  EXPECT_EQ(question_for(PermissionKind::Microphone, "Quenlo"),
            "Allow Quenlo to use your microphone?");
  EXPECT_EQ(question_for(PermissionKind::Camera, "Quenlo"), "Allow Quenlo to use your camera?");
  EXPECT_EQ(question_for(PermissionKind::CameraAndMicrophone, "Quenlo"),
            "Allow Quenlo to use your camera and microphone?");
  EXPECT_EQ(question_for(PermissionKind::Screen, "Quenlo"), "Allow Quenlo to share your screen?");
}

// A broker whose questions wait in a list until the test answers them.
struct Asked {
  std::string question;
  // Calling this plays the user: true for "Allow", false for "Deny" or a closed question.
  std::function<void(bool)> answer;
};

class BrokerTest : public ::testing::Test {
 protected:
  // m_broker is declared before m_asked and so is built first. The callback touches m_asked, so it
  // must not run before the first request().
  BrokerTest()
      : m_broker("Quenlo", service_origin(),
                 [this](std::string question, std::function<void(bool)> answered) {
                   m_asked.push_back({std::move(question), std::move(answered)});
                 }) {}

  // Makes a request and returns where its answer lands.
  std::shared_ptr<std::optional<bool>> request(PermissionKind kind, const char* origin = kOrigin) {
    // Shared with the callback, so the slot outlives a caller that drops the returned pointer, as
    // some tests do. An empty optional means "not answered yet", which a plain bool could not tell
    // from "denied".
    auto result = std::make_shared<std::optional<bool>>();
    // The source is fixed to the main frame, which is why a notification request made through this
    // helper is denied even for kOrigin.
    m_broker.request({kind, origin, OriginSource::MainFrame},
                     [result](bool allow) { *result = allow; });
    return result;
  }

  PermissionBroker m_broker;
  std::vector<Asked> m_asked;
};

// Runs once with a user who allows and once with one who denies, since a denial has to be
// remembered just like a grant. Each round needs an empty memory, so it builds its own broker
// instead of using the fixture's.
TEST_F(BrokerTest, AnswerIsRememberedForTheRun) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    int asked = 0;
    PermissionBroker counting("Quenlo", service_origin(),
                              [&](std::string, std::function<void(bool)> a) {
                                ++asked;
                                // Answers before the callback has returned, so the broker has to
                                // accept an answer while it is still inside the call that asks.
                                a(allow);
                              });
    std::vector<bool> answers;
    for (int i = 0; i < 3; ++i) {
      counting.request({PermissionKind::Microphone, kOrigin, OriginSource::MainFrame},
                       [&](bool a) { answers.push_back(a); });
    }
    // The first request asks and the other two are served from memory: one question, three equal
    // answers.
    EXPECT_EQ(asked, 1) << "a second request asked again";
    EXPECT_EQ(answers, std::vector<bool>(3, allow));
    EXPECT_EQ(counting.query(PermissionKind::Microphone, kOrigin),
              allow ? PermissionState::Granted : PermissionState::Denied);
  }
}

// The location reads "prompt" until asked (the engine shows a page that much whatever it
// is told), and a request then asks; the answer is what later queries read.
TEST_F(BrokerTest, TheLocationIsAskedForAndReadsAsAnswered) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    m_asked.clear();
    PermissionBroker broker("Quenlo", service_origin(),
                            [&](std::string q, std::function<void(bool)> a) {
                              m_asked.push_back({q, a});
                            });
    EXPECT_EQ(broker.query(PermissionKind::Geolocation, kOrigin), PermissionState::Prompt);
    std::optional<bool> result;
    broker.request({PermissionKind::Geolocation, kOrigin, OriginSource::MainFrame},
                   [&](bool a) { result = a; });
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0].question, "Allow Quenlo to use your location?");
    m_asked[0].answer(allow);
    EXPECT_EQ(result, std::optional<bool>(allow));
    EXPECT_EQ(broker.query(PermissionKind::Geolocation, kOrigin),
              allow ? PermissionState::Granted : PermissionState::Denied);
    // The other devices are still unknown.
    EXPECT_EQ(broker.query(PermissionKind::Microphone, kOrigin), PermissionState::Prompt);
  }
}

TEST_F(BrokerTest, RequestsWaitWhileAQuestionIsOpen) {
  auto microphone = request(PermissionKind::Microphone);
  auto camera = request(PermissionKind::Camera);
  auto microphone_again = request(PermissionKind::Microphone);
  ASSERT_EQ(m_asked.size(), 1u) << "two questions open at once";
  EXPECT_EQ(m_asked[0].question, "Allow Quenlo to use your microphone?");
  // The request whose question is open still counts as waiting: one being asked plus two behind it
  // makes 3.
  EXPECT_EQ(m_broker.waiting(), 3u);

  m_asked[0].answer(false);  // "Deny", or the question was closed
  EXPECT_EQ(*microphone, std::optional<bool>(false));
  // Answering the first question opens the next one within the same call; no new request is needed
  // to move the queue.
  ASSERT_EQ(m_asked.size(), 2u);
  EXPECT_EQ(m_asked[1].question, "Allow Quenlo to use your camera?");
  EXPECT_FALSE(camera->has_value());
  // Queued behind the camera: answered in order, from memory, without a question.
  EXPECT_FALSE(microphone_again->has_value());

  m_asked[1].answer(true);
  EXPECT_EQ(*camera, std::optional<bool>(true));
  // One call settles two requests: the camera by the user's answer, then the second microphone
  // request by the denial remembered from the first question.
  EXPECT_EQ(*microphone_again, std::optional<bool>(false));
  EXPECT_EQ(m_asked.size(), 2u);
  EXPECT_EQ(m_broker.waiting(), 0u);

  // Answering an old question twice changes nothing.
  m_asked[1].answer(false);
  // The late "Deny" has not replaced the "Allow" that was recorded first.
  EXPECT_EQ(m_broker.query(PermissionKind::Camera, kOrigin), PermissionState::Granted);
}

TEST_F(BrokerTest, CameraAndMicrophoneAsksOnlyForWhatIsUnknown) {
  auto microphone = request(PermissionKind::Microphone);
  // at() throws when no question was asked, so a missing question fails the test instead of
  // reading past the end of the list.
  m_asked.at(0).answer(true);
  auto both = request(PermissionKind::CameraAndMicrophone);
  ASSERT_EQ(m_asked.size(), 2u);
  // The microphone is already allowed, so the question for the pair shrinks to the camera.
  EXPECT_EQ(m_asked[1].question, "Allow Quenlo to use your camera?");
  m_asked[1].answer(true);
  EXPECT_EQ(*both, std::optional<bool>(true));

  // One denied device denies the pair without asking.
  PermissionBroker broker("Quenlo", service_origin(),
                          [&](std::string q, std::function<void(bool)> a) {
                            m_asked.push_back({q, a});
                          });
  std::optional<bool> result;
  broker.request({PermissionKind::Camera, kOrigin, OriginSource::MainFrame}, [](bool) {});
  // This broker shares m_asked with the fixture's, which has already put two questions there, so
  // the newest entry is taken rather than a fixed index.
  m_asked.back().answer(false);
  const size_t questions = m_asked.size();
  broker.request({PermissionKind::CameraAndMicrophone, kOrigin, OriginSource::MainFrame},
                 [&](bool allow) { result = allow; });
  // The microphone is still unknown to this broker, yet the camera's denial is enough to decide
  // the pair.
  EXPECT_EQ(result, std::optional<bool>(false));
  EXPECT_EQ(m_asked.size(), questions);
}

TEST_F(BrokerTest, OtherOriginsAndKindsAreDeniedWithoutAQuestion) {
  struct Case {
    PermissionKind kind;
    const char* origin;
  };
  const Case cases[] = {
      {PermissionKind::Microphone, "https://evil.example"},
      {PermissionKind::Camera, "https://service.example"},  // the service host, another port
      {PermissionKind::Screen, "null"},
      {PermissionKind::Other, kOrigin},
      {PermissionKind::Notifications, kOrigin},  // named by the main frame only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto result = request(c.kind, c.origin);
    EXPECT_EQ(*result, std::optional<bool>(false));
  }
  EXPECT_TRUE(m_asked.empty());
  // Even after the user allowed the microphone for the service.
  request(PermissionKind::Microphone);
  m_asked.at(0).answer(true);
  EXPECT_EQ(*request(PermissionKind::Microphone, "https://evil.example"),
            std::optional<bool>(false));
}

TEST_F(BrokerTest, QueriesFollowTheRule) {
  EXPECT_EQ(m_broker.query(PermissionKind::Notifications, kOrigin), PermissionState::Granted);
  EXPECT_EQ(m_broker.query(PermissionKind::Notifications, "https://evil.example"),
            PermissionState::Denied);
  EXPECT_EQ(m_broker.query(PermissionKind::Microphone, kOrigin), PermissionState::Prompt);
  EXPECT_EQ(m_broker.query(PermissionKind::Geolocation, kOrigin), PermissionState::Prompt);
  EXPECT_EQ(m_broker.query(PermissionKind::Geolocation, "https://evil.example"),
            PermissionState::Denied);
  EXPECT_EQ(m_broker.query(PermissionKind::Microphone, "null"), PermissionState::Denied);
}

}  // namespace
}  // namespace quenlo::desktop
