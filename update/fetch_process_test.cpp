/*
 * Drives both ends of the fetcher conversation with real child processes. Most tests write a small
 * shell script in place of the fetcher, hand it to fetch_in_fetcher and check the outcome or the
 * kind of failure; a few start the real binary named by QUENLO_FETCHER and play the program's part
 * over its standard input and output. The fixture gives each test a temporary folder with an
 * installed bundle, a private download folder and settings that match. One test goes on from the
 * fetch to finish_update, which is where an offered version and its signature are judged.
 */
#include "update/fetch_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "update/bundle.h"
#include "update/download_folder.h"
#include "update/minisign_testing.h"
#include "update/release_list.h"
#include "update/rollback.h"
#include "update/settings.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::read_file;
using quenlo::testing::run;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// The order of the names is whatever the directory iterator gives, so a caller that expects more
// than one entry must sort them first. The use here compares only against an empty list.
std::vector<std::string> list_folder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// Whether the process `pid` is gone (ended and reaped).
bool is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The program's side of the conversation with stand-in fetchers (small shell scripts)
// that answer what a broken or hostile fetcher might.
class FetchProcessTest : public ::testing::Test {
 protected:
  // Builds the state in which an update is allowed: a marker saying the bundle updates itself, at
  // least one endpoint and a key. The download folder is open to its owner alone, so a test that
  // wants a refusal has to spoil one thing on purpose.
  void SetUp() override {
    fs::create_directories(m_dir / "Quenlo");
    write_file(m_dir / "Quenlo" / "quenlo", "program");
    write_file(m_dir / "Quenlo" / kBundleMarkerName,
               bundle_marker_text({.version = *semver::parse("1.2.0"),
                                   .platform = bundle_platform_key(),
                                   .updates = UpdatedBy::kSelf}));
    fs::create_directories(m_dir / "cache");
    fs::permissions(m_dir / "cache", fs::perms::owner_all);
    m_json = {{"endpoints", {"https://updates.example/latest.json"}}, {"pubkey", "dHJ1c3RlZA=="}};
    auto settings = read_update_settings(m_json);
    ASSERT_TRUE(settings) << settings.error().message;
    m_settings = *settings;
  }

  // Writes `script` as an executable file and builds a request that names it. Every call
  // overwrites the same file, so a request must be used before the next one is made. The limits
  // stay at their defaults, and `list` stays null, unless the test changes them afterwards.
  FetcherRequest request(const std::string& script, bool with_folder = true) {
    const fs::path fetcher = m_dir / "fetcher";
    write_file(fetcher, "#!/bin/sh\n" + script + "\n");
    fs::permissions(fetcher, fs::perms::owner_all);
    FetcherRequest r{.fetcher = fetcher,
                     .settings = m_json,
                     .version = *semver::parse("1.2.0"),
                     .executable = m_dir / "Quenlo" / "quenlo",
                     .data_folder = m_dir / "data",
                     .download_folder = std::nullopt,
                     .limits = {}};
    // Without the folder the package is expected on the fetcher's standard output, after the
    // answer line.
    if (with_folder) r.download_folder = m_dir / "cache";
    return r;
  }

  // Puts `bytes` where the fetcher would have left a finished download. The mode is set explicitly
  // because the one a new file gets depends on the umask, and the tests on private files need it
  // exact.
  void keep_package(const std::string& bytes,
                    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    write_file(m_dir / "cache" / kPartialFileName, bytes);
    fs::permissions(m_dir / "cache" / kPartialFileName, perms);
  }

  // The pid a stand-in fetcher wrote to m_dir/pid, once it has been waited for.
  pid_t fetcher_pid() const { return static_cast<pid_t>(std::stol(read_file(m_dir / "pid"))); }

  TempDir m_dir;
  // Goes to the fetcher as its settings, while m_settings, read from it, is what the program
  // itself decides by. A test that changes one, such as the key, has to read the other again to
  // keep the two in step.
  nlohmann::json m_json;
  UpdateSettings m_settings;
};

// A real release package of the bundle at `version` ("quenlo" holds "build <version>"),
// with `filler` bytes of zeros beside it, signed with `key` for `signed_version`.
struct SignedPackage {
  std::string bytes;
  std::string signature;
};
// The folder name holds both version and filler size, so "release-1.3.0-0" and
// "release-1.3.0-67108864" stay apart; in one shared folder the filler of an earlier package would
// end up in a later one.
SignedPackage release_package(const TempDir& dir, const std::string& version,
                              const testing::MinisignKey& key, const std::string& signed_version,
                              size_t filler = 0) {
  const fs::path source = dir / ("release-" + version + "-" + std::to_string(filler));
  const fs::path top = source / ("Quenlo-" + version);
  fs::create_directories(top);
  write_file(top / "quenlo", "build " + version);
  write_file(top / kBundleMarkerName, bundle_marker_text({.version = *semver::parse(version),
                                                          .platform = bundle_platform_key(),
                                                          .updates = UpdatedBy::kSelf}));
  if (filler > 0) {
    write_file(top / "filler", "");
    fs::resize_file(top / "filler", filler);  // a hole, read as zeros
  }
  const fs::path package = source.string() + ".tar.gz";
  // With -C the archive holds the single top folder "Quenlo-<version>" and no path from the
  // temporary folder.
  auto tar = run({"tar", "-czf", package.string(), "-C", source.string(), top.filename().string()},
                 dir.path());
  // An EXPECT, since the ASSERT macros return without a value and so do not compile in a function
  // that returns one.
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  // The version goes into the signature as the text "version:<signed_version>", apart from the
  // version in the marker and the folder name, so a caller can make the two differ.
  return {read_file(package), testing::sign(dir, key, package, "version:" + signed_version)};
}

// A shell command, not bare JSON, so a test can append more commands to it; echo supplies the
// newline that ends the answer. The size of 3 matches the "PKG" that the tests keep or print. The
// last two members are not part of the protocol: they stand for a fetcher trying to choose the key
// and the bundle.
constexpr char kRelease[] =
    R"(echo '{"outcome":"release","version":"1.3.0","signature":"c2ln","size":3,)"
    R"("pubkey":"ZXZpbA==","bundle_path":"/etc"}')";

// The fetch succeeds although "PKG" is no archive: at this stage the package and signature are
// only carried over, and the check against the key comes with the installation.
TEST_F(FetchProcessTest, WhatDecidesTrustIsTheProgramsOwn) {
  keep_package("PKG");
  auto got = fetch_in_fetcher(request(kRelease), m_settings);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  const FetchedRelease& fetched = **got;
  EXPECT_EQ(fetched.release.version.to_string(), "1.3.0");
  EXPECT_EQ(fetched.release.current_version.to_string(), "1.2.0");
  EXPECT_EQ(fetched.release.signature, "c2ln");
  // The key and the bundle named in the answer are ignored.
  EXPECT_EQ(fetched.release.pubkey, "dHJ1c3RlZA==");
  // The bundle is the folder of the request's executable, not the "/etc" of the answer.
  EXPECT_EQ(fetched.release.bundle_path, m_dir / "Quenlo");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(fetched.package.data()), fetched.package.size()),
      "PKG");
}

// printf adds no newline, so exactly the three announced bytes follow the line.
TEST_F(FetchProcessTest, WithoutADownloadFolderThePackageFollowsTheAnswer) {
  auto got = fetch_in_fetcher(request(std::string(kRelease) + "; printf PKG", false), m_settings);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>((*got)->package.data()), (*got)->package.size()),
      "PKG");

  // Two bytes arrive where the answer announced three, and then the output ends. The announced
  // size is thus binding, and a short package is an unreadable answer (kBody), not a lost
  // connection.
  auto short_package =
      fetch_in_fetcher(request(std::string(kRelease) + "; printf PK", false), m_settings);
  ASSERT_FALSE(short_package);
  EXPECT_EQ(short_package.error().kind, FailureKind::kBody);
}

TEST_F(FetchProcessTest, NoReleaseAndFailuresPassThrough) {
  auto none = fetch_in_fetcher(request(R"(echo '{"outcome":"none"}')"), m_settings);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // The kind crosses the pipe as the plain number of the enumerator. Taking it from the enum keeps
  // the test right if the enumerators are reordered, but program and fetcher must agree on the
  // numbers.
  auto failed = fetch_in_fetcher(request(R"(echo '{"outcome":"failure","kind":)" +
                                         std::to_string(static_cast<int>(FailureKind::kSignature)) +
                                         R"(,"message":"bad signature"}')"),
                                 m_settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FailureKind::kSignature);
  EXPECT_EQ(failed.error().message, "bad signature");
}

TEST_F(FetchProcessTest, BrokenOrHostileFetchersAreFailures) {
  struct Case {
    const char* name;
    std::string script;
    FailureKind kind;
    bool keep = true;  // a private package is kept in the download folder
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write;
  };
  // The kinds separate three situations: a complete line that makes no sense is kBody, a fetcher
  // that gives no complete line or does not end with success is kTransport, and an answer that
  // reads well but whose kept package cannot be accepted is kIo. An answer of "none" counts for
  // nothing until the fetcher has exited with status 0.
  const Case cases[] = {
      {"not JSON", "echo 'not json'", FailureKind::kBody},
      {"an unknown failure kind", R"(echo '{"outcome":"failure","kind":999,"message":"x"}')",
       FailureKind::kBody},
      {"an unknown outcome", R"(echo '{"outcome":"installed"}')", FailureKind::kBody},
      {"a release with a bad version",
       R"(echo '{"outcome":"release","version":"1.x","signature":"c2ln","size":3}')",
       FailureKind::kBody},
      {"a crash before answering", "kill -SEGV $$", FailureKind::kTransport},
      {"an endless line", "exec tr '\\0' a < /dev/zero", FailureKind::kTransport},
      {"an answer, then a failed exit", R"(echo '{"outcome":"none"}'; exit 1)",
       FailureKind::kTransport},
      {"an answer, then no end", R"(echo '{"outcome":"none"}'; exec sleep 600)",
       FailureKind::kTransport},
      {"a release without a package", kRelease, FailureKind::kIo, false},
      {"a release whose package others may write", kRelease, FailureKind::kIo, true,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before kept, so that "a release without a package" really finds none.
    fs::remove(m_dir / "cache" / kPartialFileName);
    if (c.keep) keep_package("PKG", c.perms);
    auto got = fetch_in_fetcher(request(c.script), m_settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
  }

  // A package that is a link to a file elsewhere is not followed.
  write_file(m_dir / "elsewhere", "PKG");
  // The target gets the same private mode as an acceptable package, so the refusal can only come
  // from the link.
  fs::permissions(m_dir / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
  // The last case of the table left a package here, and creating the link fails if the name is
  // taken.
  fs::remove(m_dir / "cache" / kPartialFileName);
  fs::create_symlink(m_dir / "elsewhere", m_dir / "cache" / kPartialFileName);
  auto linked = fetch_in_fetcher(request(kRelease), m_settings);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, FailureKind::kIo);

  // A fetcher that is not there.
  auto missing = request("true");
  missing.fetcher = m_dir / "no-such-fetcher";
  auto gone = fetch_in_fetcher(missing, m_settings);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FailureKind::kIo);
}

TEST_F(FetchProcessTest, NoFetcherStartsWhenUpdatesAreOff) {
  // A fetcher that would leave a mark if it ran.
  const std::string marks = "touch '" + (m_dir / "ran").string() + "'";
  // Without its marker the folder no longer counts as a bundle that updates itself.
  fs::remove(m_dir / "Quenlo" / kBundleMarkerName);
  auto off = fetch_in_fetcher(request(marks), m_settings);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, FailureKind::kUpdatesOff);

  // The marker is still missing at this point, yet the expected failure is kNoEndpoints: the
  // endpoints are looked at before the question of whether updates are on.
  UpdateSettings no_endpoints = m_settings;
  no_endpoints.endpoints.clear();
  auto none = fetch_in_fetcher(request(marks), no_endpoints);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailureKind::kNoEndpoints);
  // One check covers both calls, since either script would have made the same file.
  EXPECT_FALSE(fs::exists(m_dir / "ran"));
}

// The real fetcher gives up when the program's end of its standard input closes (the
// program quit), even while a server keeps it waiting.
TEST_F(FetchProcessTest, TheRealFetcherEndsWhenTheProgramGoes) {
  // A server that accepts the connection and never says a word.
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The address below leaves the port at zero, so the system picks a free one at bind and
  // getsockname reads it back for the endpoint. Tests running at the same time therefore do not
  // collide.
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  const nlohmann::json settings = {{"endpoints", {endpoint}},
                                   {"pubkey", "dHJ1c3RlZA=="},
                                   {"dangerousInsecureTransportProtocol", true}};

  int input[2];
  // Close-on-exec matters here: if the child inherited a copy of the program's end, closing `ours`
  // later would not end its input, and the fetcher would never notice that the program had gone.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
  platform::UniqueFd ours(input[0]), theirs(input[1]);
  platform::ChildOptions options;
  options.argv = {QUENLO_FETCHER, "1.2.0", (m_dir / "Quenlo" / "quenlo").string(),
                  (m_dir / "data").string(), (m_dir / "cache").string()};
  options.input = theirs.get();
  auto child = platform::start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  theirs.reset();
  const std::string line = settings.dump() + "\n";
  ASSERT_EQ(write(ours.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));

  // It asks, and waits for the answer that never comes.
  platform::UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // accept4 blocks until the fetcher has connected, so what follows is measured with a request
  // under way. The connection has to stay open to the end of the test; closing it would give the
  // fetcher another reason to stop.
  ASSERT_TRUE(connection.valid());
  // An empty optional means that the child was still running at the deadline. This shows that the
  // later exit is caused by the closed input and not by the silent server.
  auto still = child->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_TRUE(still);
  ASSERT_FALSE(still->has_value()) << "the fetcher ended while the request was open";

  ours.reset();
  // Thirty seconds is generous for a loaded machine yet well under the two minutes the fetcher
  // allows a request, so a fetcher that merely timed out would come too late to pass.
  auto ended = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value()) << "the fetcher went on after the program had gone";
  EXPECT_FALSE((*ended)->success());
}

TEST_F(FetchProcessTest, TheRealFetcherRefusesARequestItCannotRead) {
  const fs::path input = m_dir / "input";
  // Three ways to be unreadable: input that ends before any line, a whole line of valid JSON that
  // is an array and not an object, and an object cut off before its newline.
  for (const std::string& text : {std::string(), std::string("[1,2]\n"), std::string("{\"x\":")}) {
    SCOPED_TRACE(text);
    write_file(input, text);
    platform::UniqueFd fd(open(input.c_str(), O_RDONLY | O_CLOEXEC));
    platform::ChildOptions options;
    options.argv = {QUENLO_FETCHER, "1.2.0", (m_dir / "Quenlo" / "quenlo").string(), ""};
    options.input = fd.get();
    auto ended = platform::run_child(options);
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->value, 2);
  }
  platform::ChildOptions bad_version;
  // The number of arguments is right here, so the exit status of 2 does not stem from a missing
  // one; "one" is not a version.
  bad_version.argv = {QUENLO_FETCHER, "one", "x", "y"};
  auto ended = platform::run_child(bad_version);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value, 2);
}

// A stand-in fetcher offers a release with a package validly signed for what it offers;
// the program takes it only if it would have chosen that version itself. Whatever it
// refuses leaves the bundle, the staging base and the prompt untouched, and the kept
// package gone.
TEST_F(FetchProcessTest, TheProgramTakesOnlyAVersionItWouldHaveChosen) {
  const auto key = testing::dev_key();
  const auto other_key = testing::make_key(m_dir, "other");
  // The real public key replaces the fixture's, because here signatures are truly checked. The
  // settings are read again so that program and fetcher hold the same key.
  m_json["pubkey"] = key.pubkey_b64;
  auto settings = read_update_settings(m_json);
  ASSERT_TRUE(settings) << settings.error().message;
  const fs::path tmp = m_dir / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  // Afterwards the pointer serves only to tell whether the variable was set at all.
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  // Points temporary files at a folder that starts out empty, so anything staged and left behind
  // shows up in its listing.
  setenv("TMPDIR", tmp.c_str(), 1);

  struct Case {
    const char* name;
    const char* offered;
    const char* rolled_back;  // recorded as rejected in the data folder, or ""
    bool other_key;           // signed with a key the program does not trust
    size_t filler;            // zeros in the package, which gzip shrinks a thousandfold
    bool installs;
    FailureKind kind;
  };
  // By semantic version order 1.2.0-rc.1 comes before 1.2.0, so it is no update. A rejected
  // version blocks itself but not a later one: with 1.3.0 recorded the offer of 1.3.0 is refused,
  // with 1.2.5 recorded it installs. In the last row `kind` is not an expected failure; it only
  // has to differ from kKeyMismatch, so that the kept package is expected to be gone.
  constexpr Case cases[] = {
      {"an older version", "1.0.0", "", false, 0, false, FailureKind::kUnwantedVersion},
      {"the running version", "1.2.0", "", false, 0, false, FailureKind::kUnwantedVersion},
      {"a pre-release of the running version", "1.2.0-rc.1", "", false, 0, false,
       FailureKind::kUnwantedVersion},
      {"a version rolled back here", "1.3.0", "1.3.0", false, 0, false,
       FailureKind::kUnwantedVersion},
      {"a newer version, a large package signed with another key", "1.3.0", "", true, 64u << 20,
       false, FailureKind::kKeyMismatch},
      // Last: it replaces the bundle.
      {"a newer version", "1.3.0", "1.2.5", false, 0, true, FailureKind::kInstall},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package is signed for the very version it is offered as, so in the refused rows only the
    // version itself or the key can be at fault, never a mismatch between the two.
    const auto package =
        release_package(m_dir, c.offered, c.other_key ? other_key : key, c.offered, c.filler);
    keep_package(package.bytes);
    // Each case has a data folder of its own. The fourth records 1.3.0 as rejected, and in a
    // shared folder that would also block the two cases after it, which offer 1.3.0.
    const fs::path data = m_dir / ("data-" + std::to_string(round++));
    if (*c.rolled_back) {
      ASSERT_TRUE(record_rejected_version(data, *semver::parse(c.rolled_back)));
    }
    auto r = request(R"(echo '{"outcome":"release","version":")" + std::string(c.offered) +
                     R"(","signature":")" + package.signature + R"(","size":)" +
                     std::to_string(package.bytes.size()) + "}'");
    r.data_folder = data;
    auto fetched = fetch_in_fetcher(r, *settings);
    // The fetch succeeds in every row, even for a version that is refused afterwards: the
    // judgement belongs to finish_update.
    ASSERT_TRUE(fetched) << fetched.error().message;

    UpdateEnvironment env;
    env.settings = *settings;
    env.package_version = *semver::parse("1.2.0");
    env.executable = r.executable;
    env.data_folder = data;
    env.download_folder = r.download_folder;
    env.install_options.home = m_dir.path();
    std::vector<std::string> prepared, asked;
    // Notes the question and declines the restart, so the test process stays as it is.
    env.ask = [&](const DialogRequest& request) {
      asked.push_back(request.message);
      return false;
    };
    // Preparing and asking are recorded apart: the text enters `asked` only when the returned
    // function is called. That function copies the request, because the reference may no longer be
    // valid by then; the rest is captured by reference and lives until the end of this round.
    env.prepare_ask = [&](const DialogRequest& request) {
      prepared.push_back(request.message);
      return std::function<bool()>([&, request] { return env.ask(request); });
    };
    auto outcome = finish_update(env, std::move(fetched));

    EXPECT_EQ(list_folder(tmp), std::vector<std::string>{}) << "something was staged";
    // A package that fails its check stays for the next run to check again; one of a
    // version this program refuses, or one installed, is of no further use.
    EXPECT_EQ(fs::exists(m_dir / "cache" / kPartialFileName), c.kind == FailureKind::kKeyMismatch);
    if (c.installs) {
      // The update counts as a success although the restart was declined: the new program is
      // already in place.
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(read_file(m_dir / "Quenlo" / "quenlo"), "build 1.3.0");
      EXPECT_EQ(asked, std::vector<std::string>{"Quenlo 1.3.0 is ready. Restart now to use it?"});
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().message;
    EXPECT_EQ(read_file(m_dir / "Quenlo" / "quenlo"), "program");
    EXPECT_EQ(asked, std::vector<std::string>{});
    // A refused version must be named in the message and must stop the run before a prompt is
    // prepared. For the key mismatch the test only demands that nothing was asked.
    if (c.kind == FailureKind::kUnwantedVersion) {
      EXPECT_NE(outcome.error().message.find(c.offered), std::string::npos)
          << outcome.error().message;
      EXPECT_EQ(prepared, std::vector<std::string>{}) << "a prompt was made ready";
    }
  }
  if (old_tmpdir) {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Every wait on a fetcher ends: one that never answers, one that only ever says it is
// getting on, and one that stops half-way through its package are ended at the limits
// (short ones here) and the run fails; the fetcher is gone afterwards.
TEST_F(FetchProcessTest, EveryWaitOnAFetcherHasALimit) {
  using std::chrono::milliseconds;
  // `$$` is the shell's own pid, and exec keeps it, so the number still names the process when the
  // script turns into sleep or yes. Without exec, sleep would be a second process that the check
  // on the pid would not see.
  const std::string pid = "echo $$ > '" + (m_dir / "pid").string() + "'; ";
  struct Case {
    const char* name;
    std::string script;
    bool with_folder;
    FetcherLimits limits;
    const char* message;
  };
  // The limits are given as quiet, then run. In each row one is short and the other a full minute,
  // so the message proves which of them ended the fetcher. Empty lines restart the quiet limit,
  // which is why `yes ''` can be stopped only by the run limit, here after 300 ms. In the last row
  // one of three package bytes arrives, so the limits hold after the answer line too.
  const Case cases[] = {
      {"never answers",
       pid + "exec sleep 600",
       true,
       {milliseconds(200), milliseconds(60000)},
       "said nothing"},
      {"never reads its settings and says nothing",
       pid + "exec sleep 600 < /dev/null",
       true,
       {milliseconds(200), milliseconds(60000)},
       "said nothing"},
      {"signs of progress, then silence",
       pid + "echo; echo; exec sleep 600",
       true,
       {milliseconds(200), milliseconds(60000)},
       "said nothing"},
      {"only ever signs of progress",
       pid + "exec yes ''",
       true,
       {milliseconds(60000), milliseconds(300)},
       "did not finish"},
      {"stops half-way through its package",
       pid + kRelease + "; printf P; exec sleep 600",
       false,
       {milliseconds(200), milliseconds(60000)},
       "said nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid left over from the case before belongs to a process already gone and would let the
    // last check pass for the wrong reason.
    fs::remove(m_dir / "pid");
    auto r = request(c.script, c.with_folder);
    r.limits = c.limits;
    auto got = fetch_in_fetcher(r, m_settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::kTransport) << got.error().message;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    // A process that was ended but not waited for still has its pid, so this demands that
    // fetch_in_fetcher reaps the child before it returns.
    EXPECT_TRUE(is_gone(fetcher_pid())) << "the fetcher was left running";
  }
}

// Signs of progress before the answer do not count toward the answer's length limit.
TEST_F(FetchProcessTest, SignsOfProgressBeforeTheAnswerAreSkipped) {
  // Each empty line is one byte, so 4 * 262144 = 1048576 bytes of newlines come first, four times
  // what an answer line may hold. Counting them toward the limit would fail the run.
  const std::string signs = std::to_string(4 * kMaxFetcherAnswer);
  auto got = fetch_in_fetcher(
      request("yes '' | head -n " + signs + R"(; echo '{"outcome":"none"}')"), m_settings);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->has_value());
}

// A fetcher that puts something other than a regular file where the package is kept (a
// FIFO, which an open for reading would wait on for ever, or a folder) is refused at once.
TEST_F(FetchProcessTest, AKeptPackageThatIsNoRegularFileIsRefused) {
  const std::string part = "'" + (m_dir / "cache" / kPartialFileName).string() + "'";
  struct Case {
    const char* name;
    std::string make;
  };
  // Both are made with private modes, so that the type alone is the reason for the refusal. The
  // script makes them while it runs, after the program has built its request.
  const Case cases[] = {
      {"a FIFO", "mkfifo -m 600 " + part},
      {"a folder", "mkdir -m 700 " + part},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the name may hold a folder and not a file.
    fs::remove_all(m_dir / "cache" / kPartialFileName);
    auto got = fetch_in_fetcher(request(c.make + "; " + kRelease), m_settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::kIo) << got.error().message;
    EXPECT_NE(got.error().message.find("not a private package file"), std::string::npos)
        << got.error().message;
  }
}

// The real fetcher says, before its answer, that its download is getting on: the program
// waits on a long download for as long as it advances.
// The release list a fetcher passes on reaches the program byte for byte, with any
// outcome; one that does not read makes the whole answer unreadable.
TEST_F(FetchProcessTest, TheReleaseListPassesThroughExactlyOrNotAtAll) {
  const std::string list_text = "{\"version\": \"1.3.0\"}\n";
  // The length of 23 takes in the literal's closing zero byte: 19 characters of text, then 0xff, a
  // carriage return, a newline and the zero. A byte that is not valid UTF-8 and a zero in the
  // middle of a pipeline are what a careless text conversion would lose, hence the Base64 in the
  // answer.
  const std::string signature_text = std::string("untrusted comment: \xff\r\n", 23);
  const std::string list = base64::encode(list_text);
  const std::string signature = base64::encode(signature_text);
  struct Case {
    const char* name;
    std::string answer;
    std::optional<FailureKind> kind;  // nothing: "none" with the list
  };
  // The list and its signature stand or fall together, and a bad pair spoils even an answer of
  // "none". The oversized list is one byte past its limit when decoded and is expected to give
  // kBody, unlike a line that is itself too long, which ends as kTransport.
  const Case cases[] = {
      {"none with the list",
       R"({"outcome":"none","list":")" + list + R"(","list_signature":")" + signature + R"("})",
       std::nullopt},
      {"a failure with the list",
       R"({"outcome":"failure","kind":)" +
           std::to_string(static_cast<int>(FailureKind::kTransport)) +
           R"(,"message":"m","list":")" + list + R"(","list_signature":")" + signature + R"("})",
       FailureKind::kTransport},
      {"a list that is not Base64",
       R"({"outcome":"none","list":"not base64!","list_signature":")" + signature + R"("})",
       FailureKind::kBody},
      {"a list without its signature member", R"({"outcome":"none","list":")" + list + R"("})",
       FailureKind::kBody},
      {"a list over the limit",
       R"({"outcome":"none","list":")" + base64::encode(std::string(kMaxSignedListBytes + 1, 'x')) +
           R"(","list_signature":")" + signature + R"("})",
       FailureKind::kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sending the answer from a file with cat keeps shell quoting and echo away from its bytes.
    write_file(m_dir / "answer", c.answer + "\n");
    // Declared afresh for each case, so a list from an earlier one cannot pass for the result of
    // this one.
    std::optional<SignedList> got;
    auto r = request("cat '" + (m_dir / "answer").string() + "'");
    r.list = &got;
    auto outcome = fetch_in_fetcher(r, m_settings);
    if (!c.kind) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_FALSE(outcome->has_value());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, *c.kind) << outcome.error().message;
    }
    // The list must arrive with "none" and with a failure the fetcher reported itself; after an
    // unreadable answer the caller must be left with nothing.
    const bool carried = !c.kind || *c.kind == FailureKind::kTransport;
    ASSERT_EQ(got.has_value(), carried);
    if (carried) {
      EXPECT_EQ(got->text, list_text);
      EXPECT_EQ(got->signature, signature_text);
    }
  }
}

TEST_F(FetchProcessTest, TheRealFetcherSignsProgressBeforeItsAnswer) {
  const auto key = testing::dev_key();
  const auto package = release_package(m_dir, "1.3.0", key, "1.3.0", 4u << 20);
  httplib::Server server;
  // Binding before the thread starts makes the port known in time for the manifest, which has to
  // contain the package's address.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string manifest =
      nlohmann::json{
          {"version", "1.3.0"},
          {"platforms",
           {{"linux-x86_64-app", {{"url", base + "/pkg"}, {"signature", package.signature}}}}}}
          .dump();
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package.bytes, "application/octet-stream");
  });
  // The handlers refer to `manifest` and `package` on this stack, so the thread has to be joined
  // before they go out of scope.
  std::thread serving([&] { server.listen_after_bind(); });
  const nlohmann::json settings = {{"endpoints", {base + "/latest.json"}},
                                   {"pubkey", key.pubkey_b64},
                                   {"dangerousInsecureTransportProtocol", true}};

  int input[2], output[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  platform::UniqueFd ours(input[0]), theirs(input[1]), from(output[0]), to(output[1]);
  platform::ChildOptions options;
  options.argv = {QUENLO_FETCHER, "1.2.0", (m_dir / "Quenlo" / "quenlo").string(),
                  (m_dir / "data").string(), (m_dir / "cache").string()};
  options.input = theirs.get();
  options.output = to.get();
  auto child = platform::start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  theirs.reset();
  // The child must hold the only write end of the pipe. With this copy open, the read loop below
  // would never see the end of the output.
  to.reset();
  const std::string line = settings.dump() + "\n";
  ASSERT_EQ(write(ours.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string said;
  char buffer[4096];
  // Reads until the fetcher closes its output, and only then waits for it: a child blocked on a
  // full pipe could not exit. `ours` stays open all the while, since closing it would tell the
  // fetcher that the program had quit.
  for (ssize_t n; (n = read(from.get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  auto ended = child->wait();
  // listen_after_bind returns only once the server is stopped, so the stop has to come before the
  // join.
  server.stop();
  serving.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << said;

  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), '\n') << "no sign of progress before the answer: " << said;
  // Skips the signs of progress as the program does; the decoder is given only the answer line.
  const size_t start = said.find_first_not_of('\n');
  ASSERT_NE(start, std::string::npos);
  auto answer = decode_fetcher_answer(said.substr(start));
  ASSERT_TRUE(answer) << answer.error() << ": " << said;
  EXPECT_EQ(answer->outcome, FetcherAnswer::Outcome::kRelease);
  EXPECT_EQ(answer->version.to_string(), "1.3.0");
}

}  // namespace
}  // namespace quenlo::update
