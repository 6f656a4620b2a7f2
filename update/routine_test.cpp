/*
 * Runs the update routine end to end against a local HTTPS server, a signed package and a bundle
 * in a temporary folder, and checks what it returns, what it shows and what ends up installed. The
 * fixture builds version 1.2.0 as installed and 1.3.0 as offered, and the server's handlers answer
 * from the fixture's fields, so a test shapes a run by changing those fields first. The routine
 * runs on a worker thread while the test thread drains the fake runtime, because a prompt asked by
 * the worker is answered from that loop. A separate table test calls the version rule directly,
 * with no server or bundle.
 */
#include "update/routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/https_testing.h"
#include "tests/fake_platform.h"
#include "update/bundle.h"
#include "update/minisign_testing.h"
#include "update/rollback.h"
#include "update/settings.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using platform::AlertResponse;
using quenlo::testing::HttpsServer;
using quenlo::testing::make_test_cert;
using quenlo::testing::read_file;
using quenlo::testing::run;
using quenlo::testing::TempDir;
using quenlo::testing::TestCert;
using quenlo::testing::write_file;

// One whole run against a real HTTPS server, a real signed package and a real bundle
// folder; only the window system is the fake one, which answers the prompt.
class UpdateRoutineTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so m_dir must stay declared before m_cert, and
  // m_cert before m_https: each is built from the one before it.
  UpdateRoutineTest() : m_cert(make_test_cert(m_dir.path())), m_https(m_cert) {}

  void SetUp() override {
    m_key = testing::dev_key();
    m_bundle = m_dir / "Quenlo";
    fs::create_directories(m_bundle);
    write_file(m_bundle / "quenlo", "build 1.2.0");
    write_marker(m_bundle, "1.2.0");

    const fs::path source = m_dir / "release";
    fs::create_directories(source / "Quenlo-1.3.0");
    write_file(source / "Quenlo-1.3.0" / "quenlo", "build 1.3.0");
    write_marker(source / "Quenlo-1.3.0", "1.3.0");
    const fs::path package = m_dir / "quenlo.tar.gz";
    auto tar =
        run({"tar", "-czf", package.string(), "-C", source.string(), "Quenlo-1.3.0"}, m_dir.path());
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
    // The signature must exist before manifest() is called, since that function copies m_signature
    // into the JSON.
    m_signature = testing::sign(m_dir, m_key, package, "version:1.3.0");
    // The package is served from memory, so a test can alter what is downloaded while the
    // signature in the manifest stays the same.
    m_package = read_file(package);
    m_manifest = manifest("1.3.0", "/pkg");

    auto& s = m_https.server();
    // The handlers read the fields when a request arrives, not when they are registered. Tests
    // therefore set m_manifest, m_manifest_status and m_package before they start the worker, and
    // need not register anything again.
    s.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++m_manifest_requests;
      res.status = m_manifest_status;
      // Any status but 200 goes out without a body, so a 204 or 500 reply carries nothing of the
      // manifest that is set.
      if (m_manifest_status == 200) res.set_content(m_manifest, "application/json");
    });
    s.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      ++m_package_requests;
      res.set_content(m_package, "application/octet-stream");
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    m_https.start();
  }

  static void write_marker(const fs::path& folder, const char* version,
                           UpdatedBy updates = UpdatedBy::kSelf) {
    // The parse result is dereferenced unchecked, so the version must be a complete semantic
    // version such as "1.2.0".
    write_file(folder / kBundleMarkerName, bundle_marker_text({.version = *semver::parse(version),
                                                               .platform = bundle_platform_key(),
                                                               .updates = updates}));
  }

  // Takes the version as plain text so that tests can offer forms such as "1.3" or "v1.3.0". The
  // result is a snapshot: after m_signature changes, it has to be built again.
  std::string manifest(const std::string& version, const std::string& path,
                       const std::string& platform_key = "linux-x86_64-app") {
    // A braced list of pairs that start with a string becomes a JSON object, so this gives
    // {"version": ..., "platforms": {"linux-x86_64-app": {"url": ..., "signature": ...}}}.
    nlohmann::json m = {
        {"version", version},
        {"platforms", {{platform_key, {{"url", m_https.url(path)}, {"signature", m_signature}}}}}};
    return m.dump();
  }

  // Describes a running 1.2.0 whose executable lies in the test bundle. The data folder is not set
  // here; a test that needs a record of rejected versions sets it on the returned value. The
  // callbacks capture the fixture, so the environment must not outlive it.
  UpdateEnvironment environment() {
    UpdateEnvironment env;
    env.settings = read_update_settings(
        {{"endpoints", {m_https.url("/latest.json")}}, {"pubkey", m_key.pubkey_b64}});
    env.package_version = *semver::parse("1.2.0");
    env.executable = m_bundle / "quenlo";
    env.install_options.home = m_dir.path();
    env.configure_checker = [this](UpdateChecker& checker) {
      checker.request_options.trusted_pem = m_cert.cert_pem;
      checker.request_options.trusted_pem_host = "localhost";
      checker.request_options.no_proxy = true;
    };
    // Blocks the calling thread until the prompt is answered, so the test thread must be draining
    // m_runtime meanwhile.
    env.ask = [this](const DialogRequest& request) { return ask_blocking(m_runtime, request); };
    // Returns after posting the exit request, unlike the program's own restart callback, which
    // never gives control back. That lets run_update() finish here and the worker be joined.
    env.restart = [this] {
      ++m_restarts;
      m_runtime.post([this] { m_runtime.request_exit(kRestartExitCode); });
    };
    return env;
  }

  // Runs the routine on its own thread, as the update thread does, while this thread
  // plays the main loop.
  tl::expected<std::optional<bool>, UpdateFailure> run_on_update_thread(
      const UpdateEnvironment& env) {
    std::atomic<bool> done{false};
    // Written by the worker alone and read after join(), so it needs no lock; the atomic flag is
    // there just to end the draining.
    tl::expected<std::optional<bool>, UpdateFailure> outcome;
    std::thread worker([&] {
      // Calls run_update() rather than update() because the tests need the failure kind and
      // message, which update() reduces to a bool.
      outcome = run_update(env);
      done = true;
    });
    m_runtime.drain_until([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
    // The worker can finish right after posting a job, as the restart callback does with its exit
    // request. This last pass runs what was still queued when done became true.
    m_runtime.drain();
    return outcome;
  }

  std::string installed() const { return read_file(m_bundle / "quenlo"); }

  TempDir m_dir;
  TestCert m_cert;
  HttpsServer m_https;
  testing::MinisignKey m_key;
  fs::path m_bundle;
  std::string m_package, m_signature, m_manifest;
  int m_manifest_status = 200;
  // The request counters are raised on the server's threads and m_restarts on the worker, while
  // the test thread reads them, hence the atomics.
  std::atomic<int> m_manifest_requests{0};
  std::atomic<int> m_restarts{0};
  std::atomic<int> m_package_requests{0};
  quenlo::testing::FakeRuntime m_runtime;
};

TEST_F(UpdateRoutineTest, NothingNewerLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    int status;
    const char* version;
  };
  // The 204 case is set up with 1.3.0, which would count as newer, so the status alone must be
  // what stops the update.
  const Case cases[] = {{"204 No Content", 204, "1.3.0"},
                        {"same version", 200, "1.2.0"},
                        {"older version", 200, "1.1.9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manifest_status = c.status;
    m_manifest = manifest(c.version, "/pkg");
    auto env = environment();
    auto outcome = run_on_update_thread(env);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // The result has three levels: an error for a failed run, an empty optional when there was
    // nothing to install, and a bool once a version was installed and the user was asked.
    EXPECT_FALSE(outcome->has_value());
    // Runs on the test thread with nobody draining the runtime, which works because this run must
    // end before any prompt.
    EXPECT_FALSE(update(env));
    EXPECT_TRUE(m_runtime.alerts().empty());
    EXPECT_EQ(installed(), "build 1.2.0");
  }
}

// Every failing step ends the run with false, shows nothing and leaves the installed
// program alone.
// A version that was rolled back (recorded as rejected in the data folder) is neither
// downloaded nor installed again; the record names that version only.
TEST_F(UpdateRoutineTest, RejectedVersionIsNeverDownloadedAgain) {
  struct Case {
    const char* name;
    const char* rejected;
    bool installs;
  };
  // The order matters: the second case really installs 1.3.0 and the bundle is not reset between
  // cases, so the case that expects "build 1.2.0" has to come first.
  constexpr Case cases[] = {{"the offered version was rejected", "1.3.0", false},
                            {"an older version was rejected", "1.2.5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, data-1.3.0 or data-1.2.5; with a shared one, the rejection of
    // 1.3.0 would also block the second case.
    const fs::path data = m_dir / ("data-" + std::string(c.rejected));
    ASSERT_TRUE(record_rejected_version(data, *semver::parse(c.rejected)));
    m_package_requests = 0;
    UpdateEnvironment env = environment();
    env.data_folder = data;
    // Answers at once on the worker, so no alert has to be scripted for the case that installs.
    env.ask = [](const DialogRequest&) { return false; };
    auto outcome = run_on_update_thread(env);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->has_value(), c.installs);
    EXPECT_EQ(m_package_requests.load(), c.installs ? 1 : 0);
    EXPECT_EQ(installed(), c.installs ? "build 1.3.0" : "build 1.2.0");
  }
}

// The program's own rule on an offered version, which holds whatever process found the
// release: newer by the check's ranking (merely another version with "allowDowngrades"),
// never the running one, never one rolled back here.
TEST(WantedVersionTest, OnlyAVersionTheProgramWouldHaveChosen) {
  struct Case {
    const char* offered;
    const char* running;
    bool downgrades;
    bool rolled_back;  // 1.3.0 is recorded as rejected in the data folder
    bool wanted;
  };
  constexpr Case cases[] = {
      {"1.3.0", "1.2.0", false, false, true},
      {"1.2.1", "1.2.0", false, false, true},
      {"1.2.0", "1.2.0-rc.1", false, false, true},
      {"1.2.0+build.2", "1.2.0+build.1", false, false, true},  // the ranking's final tie-break
      {"1.2.0", "1.2.0", false, false, false},
      {"1.2.0", "1.2.0", true, false, false},
      {"1.0.0", "1.2.0", false, false, false},
      {"1.0.0", "1.2.0", true, false, true},
      {"1.2.0-rc.1", "1.2.0", false, false, false},
      {"1.10.0", "1.9.0", false, false, true},  // numbers, not text
      {"1.9.0", "1.10.0", false, false, false},
      {"1.3.0", "1.2.0", false, true, false},
      {"1.3.0", "1.2.0", true, true, false},
      {"1.3.0-rc.1", "1.2.0", false, true, true},  // a pre-release of it is another version
      {"1.3.1", "1.2.0", false, true, true},
  };
  TempDir dir;
  ASSERT_TRUE(record_rejected_version(dir / "data", *semver::parse("1.3.0")));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.running +
                 (c.downgrades ? ", downgrades allowed" : "") +
                 (c.rolled_back ? ", 1.3.0 rolled back here" : ""));
    UpdateEnvironment env;
    UpdateSettings settings;
    settings.allow_downgrades = c.downgrades;
    env.settings = settings;
    env.package_version = *semver::parse(c.running);
    // Nothing is ever recorded in "no-record", so those rows show the rule without any rejection.
    // Rows with rolled_back set share the one record of 1.3.0 written above.
    env.data_folder = c.rolled_back ? dir / "data" : dir / "no-record";
    auto wanted = check_wanted_version(env, *semver::parse(c.offered));
    EXPECT_EQ(wanted.has_value(), c.wanted) << (wanted ? "" : wanted.error().message);
    if (!wanted) {
      EXPECT_EQ(wanted.error().kind, FailureKind::kUnwantedVersion);
      // The refusal has to name the offered version, so that its message tells which release was
      // turned down.
      EXPECT_NE(wanted.error().message.find(c.offered), std::string::npos);
    }
  }
}

TEST_F(UpdateRoutineTest, EachFailureReturnsFalseSilently) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    FailureKind kind;
    const char* text;  // expected message, or empty to skip the text check
  };
  // The bundle case must stay last, because the loop resets the server's replies but does not
  // rebuild the bundle. The changed package differs from the signed one in a single bit of its
  // last byte, so its length is still right and the signature check has to catch it.
  const Case cases[] = {
      {"endpoint answers 500", [this] { m_manifest_status = 500; }, FailureKind::kNoManifest,
       "Could not fetch a valid release JSON from the remote"},
      {"version without patch", [this] { m_manifest = manifest("1.3", "/pkg"); },
       FailureKind::kBadManifest, ""},
      {"no entry for this machine",
       [this] { m_manifest = manifest("1.3.0", "/pkg", "darwin-x86_64"); },
       FailureKind::kNoPlatformEntry, ""},
      {"package gone", [this] { m_manifest = manifest("1.3.0", "/gone"); },
       FailureKind::kDownloadStatus, "`Download request failed with status: 404 Not Found`"},
      {"package changed", [this] { m_package.back() ^= 1; }, FailureKind::kSignature,
       "The signature verification failed"},
      {"bundle removed", [this] { fs::remove_all(m_bundle); }, FailureKind::kUpdatesOff,
       kNotABundleReason},
  };
  // Kept because one case alters m_package in place; without restoring it, the cases after that
  // one would fail on the signature instead of their own fault.
  const std::string good_package = m_package;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_manifest_status = 200;
    m_manifest = manifest("1.3.0", "/pkg");
    m_package = good_package;
    // Runs after the resets, so that its change is not overwritten, and before the routine starts.
    c.arrange();
    auto env = environment();
    auto outcome = run_on_update_thread(env);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().message;
    // Tests the first character: an empty text ends at once and skips the comparison, leaving the
    // kind as the only check.
    if (*c.text) {
      EXPECT_EQ(outcome.error().message, c.text);
    }
    EXPECT_FALSE(update(env));
    EXPECT_TRUE(m_runtime.alerts().empty());
    // The case that removed the bundle has no program file left to read.
    if (fs::exists(m_bundle)) {
      EXPECT_EQ(installed(), "build 1.2.0");
    }
  }
}

// A copy that does not update itself never asks the endpoint, whatever it offers: the
// folder is left exactly as it is.
TEST_F(UpdateRoutineTest, CopyThatDoesNotUpdateItselfChecksNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"no marker", [this] { fs::remove(m_bundle / kBundleMarkerName); }, kNotABundleReason},
      {"marker of another application",
       [this] {
         // Version, platform and "updates" are all acceptable here, so the foreign id is the one
         // thing that can get this marker refused.
         write_file(m_bundle / kBundleMarkerName,
                    R"({"id": "org.example.other", "version": "1.2.0", "platform": ")" +
                        bundle_platform_key() + R"(", "updates": "self"})");
       },
       kNotABundleReason},
      {"marker is not JSON",
       [this] { write_file(m_bundle / kBundleMarkerName, "id=com.quenlo.desktop"); },
       kNotABundleReason},
      {"package manager", [this] { write_marker(m_bundle, "1.2.0", UpdatedBy::kPackageManager); },
       kPackageManagerReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a good marker back first, since the previous case deleted or replaced it.
    write_marker(m_bundle, "1.2.0");
    c.arrange();
    const std::string marker = read_file(m_bundle / kBundleMarkerName);
    m_manifest_requests = 0;
    auto env = environment();
    auto outcome = run_on_update_thread(env);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, FailureKind::kUpdatesOff);
    EXPECT_EQ(outcome.error().message, c.reason);
    EXPECT_FALSE(update(env));
    // Read after both runs, so neither run_update() nor update() may have sent a request.
    EXPECT_EQ(m_manifest_requests, 0);
    EXPECT_TRUE(m_runtime.alerts().empty());
    EXPECT_EQ(installed(), "build 1.2.0");
    EXPECT_EQ(read_file(m_bundle / kBundleMarkerName), marker);
  }
}

TEST_F(UpdateRoutineTest, LaterKeepsTheNewVersionInstalledAndEndsTheChecks) {
  m_runtime.script_alert_responses({AlertResponse::Alternate});
  auto env = environment();
  auto outcome = run_on_update_thread(env);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(outcome->has_value());
  // The outer value says that the run succeeded, the optional that a version was installed, and
  // the inner false that the user chose not to restart. That false is an answer, not a failure.
  EXPECT_FALSE(**outcome);
  EXPECT_EQ(installed(), "build 1.3.0");
  ASSERT_EQ(m_runtime.alerts().size(), 1u);
  const auto& alert = m_runtime.alerts()[0];
  EXPECT_EQ(alert.title, "Update ready");
  EXPECT_EQ(alert.message, "Quenlo 1.3.0 is ready. Restart now to use it?");
  EXPECT_EQ(alert.default_label, "Restart");
  EXPECT_EQ(alert.alternate_label, "Later");
  EXPECT_EQ(alert.level, platform::AlertLevel::Info);
  EXPECT_EQ(m_restarts, 0);
  EXPECT_TRUE(m_runtime.exit_requests().empty());
}

// A "v" in the manifest never reaches the prompt, and a prompt that cannot be shown
// counts as "Later": the run is over and true.
TEST_F(UpdateRoutineTest, PromptThatCannotBeShownCountsAsLater) {
  m_manifest = manifest("v1.3.0", "/pkg");
  m_runtime.script_alert_responses({AlertResponse::Failed});
  auto env = environment();
  std::atomic<bool> done{false};
  bool result = false;
  // Starts its own thread instead of using the helper, because the bool under test is the one
  // update() returns.
  std::thread worker([&] {
    result = update(env);
    done = true;
  });
  m_runtime.drain_until([&] { return done.load(); }, std::chrono::seconds(60));
  worker.join();
  EXPECT_TRUE(result);
  ASSERT_EQ(m_runtime.alerts().size(), 1u);
  EXPECT_EQ(m_runtime.alerts()[0].message, "Quenlo 1.3.0 is ready. Restart now to use it?");
  EXPECT_EQ(installed(), "build 1.3.0");
}

// The prompt is made ready before the installation and asked only after it has
// succeeded; a failed installation drops it unasked, and it is never shown twice.
TEST_F(UpdateRoutineTest, PreparedPromptIsAskedOnlyAfterASuccessfulInstallation) {
  struct Case {
    const char* name;
    bool package_installs;  // a package signed correctly that does or does not unpack
    int asked;              // times the prepared prompt was asked
    const char* installed;  // what the bundle holds afterwards
  };
  const Case cases[] = {
      {"installation succeeds", true, 1, "build 1.3.0"},
      {"signed package that is no archive", false, 0, "build 1.2.0"},
  };
  const std::string good_package = m_package, good_signature = m_signature;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves 1.3.0 installed, so the program file and marker are put back to 1.2.0
    // before each run.
    write_file(m_bundle / "quenlo", "build 1.2.0");
    write_marker(m_bundle, "1.2.0");
    m_package = good_package;
    m_signature = good_signature;
    if (!c.package_installs) {
      // This file carries a valid signature, so the run gets past verification and fails while
      // installing, after the prompt was prepared.
      const fs::path package = m_dir / "not-an-archive.tar.gz";
      write_file(package, "not a gzip-compressed tar archive");
      m_signature = testing::sign(m_dir, m_key, package, "version:1.3.0");
      m_package = read_file(package);
    }
    m_manifest = manifest("1.3.0", "/pkg");
    m_runtime.script_alert_responses({AlertResponse::Alternate});
    // Alerts pile up in the runtime across cases, so each case compares the growth and not the
    // total.
    const size_t alerts_before = m_runtime.alerts().size();

    std::atomic<int> prepared{0}, asked{0}, dropped{0};
    std::atomic<bool> installed_when_asked{true};
    auto env = environment();
    // With prepare_ask set, the routine must use the prepared prompt; reaching this plain callback
    // fails the test.
    env.ask = [](const DialogRequest&) -> bool {
      ADD_FAILURE() << "asked without the prepared prompt";
      return false;
    };
    env.prepare_ask = [&](const DialogRequest& request) {
      ++prepared;
      EXPECT_EQ(request.message, "Quenlo 1.3.0 is ready. Restart now to use it?");
      EXPECT_EQ(installed(), "build 1.2.0") << "prepared after the installation";
      // Counts its own end: the routine drops it once the run is over.
      auto end = std::shared_ptr<void>(nullptr, [&](void*) { ++dropped; });
      auto question = std::make_shared<PreparedQuestion>(m_runtime, request);
      // The question and the end marker are captured by value, because they are locals of the
      // enclosing lambda and references would dangle once it returns. A shared_ptr runs its
      // deleter even for a null pointer, so dropped rises when the last copy of this function is
      // destroyed.
      return std::function<bool()>([&, question, end] {
        ++asked;
        if (installed() != "build 1.3.0") installed_when_asked = false;
        return question->ask();
      });
    };
    auto outcome = run_on_update_thread(env);
    EXPECT_EQ(outcome.has_value(), c.package_installs);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(asked, c.asked);
    // Checked while env is still alive, so the run itself must have released the prepared prompt,
    // whether it was asked or not.
    EXPECT_EQ(dropped, 1);
    // Starts as true and is cleared only by a prompt asked too early, so the case that never asks
    // passes it as well.
    EXPECT_TRUE(installed_when_asked);
    EXPECT_EQ(m_runtime.alerts().size() - alerts_before, static_cast<size_t>(c.asked));
    EXPECT_EQ(installed(), c.installed);
  }
}

TEST_F(UpdateRoutineTest, RestartAsksTheLoopToExitWithTheRestartCode) {
  m_runtime.script_alert_responses({AlertResponse::Default});
  auto env = environment();
  auto outcome = run_on_update_thread(env);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(m_restarts, 1);
  // The exit request travels through a posted job, so it is visible here because the helper
  // drained the loop after joining the worker. The comparison also rules out a second request.
  EXPECT_EQ(m_runtime.exit_requests(), std::vector<int>{kRestartExitCode});
  EXPECT_EQ(kRestartExitCode, 2147483647);
  EXPECT_EQ(installed(), "build 1.3.0");
}

}  // namespace
}  // namespace quenlo::update
