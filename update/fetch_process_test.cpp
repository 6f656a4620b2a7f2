#include "update/fetch_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/files.h"
#include "platform/subprocess.h"
#include "support/testing.h"
#include "update/bundle.h"
#include "update/download_folder.h"
#include "update/settings.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// The program's side of the conversation with stand-in fetchers (small shell scripts)
// that answer what a broken or hostile fetcher might.
class FetchProcessTest : public ::testing::Test {
 protected:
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
    if (with_folder) r.download_folder = m_dir / "cache";
    return r;
  }

  void keep_package(const std::string& bytes,
                    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    write_file(m_dir / "cache" / kPartialFileName, bytes);
    fs::permissions(m_dir / "cache" / kPartialFileName, perms);
  }

  TempDir m_dir;
  nlohmann::json m_json;
  UpdateSettings m_settings;
};

constexpr char kRelease[] =
    R"(echo '{"outcome":"release","version":"1.3.0","signature":"c2ln","size":3,)"
    R"("pubkey":"ZXZpbA==","bundle_path":"/etc"}')";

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
  EXPECT_EQ(fetched.release.bundle_path, m_dir / "Quenlo");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(fetched.package.data()), fetched.package.size()),
      "PKG");
}

TEST_F(FetchProcessTest, WithoutADownloadFolderThePackageFollowsTheAnswer) {
  auto got = fetch_in_fetcher(request(std::string(kRelease) + "; printf PKG", false), m_settings);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>((*got)->package.data()), (*got)->package.size()),
      "PKG");

  auto short_package =
      fetch_in_fetcher(request(std::string(kRelease) + "; printf PK", false), m_settings);
  ASSERT_FALSE(short_package);
  EXPECT_EQ(short_package.error().kind, FailureKind::kBody);
}

TEST_F(FetchProcessTest, NoReleaseAndFailuresPassThrough) {
  auto none = fetch_in_fetcher(request(R"(echo '{"outcome":"none"}')"), m_settings);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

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
    fs::remove(m_dir / "cache" / kPartialFileName);
    if (c.keep) keep_package("PKG", c.perms);
    auto got = fetch_in_fetcher(request(c.script), m_settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
  }

  // A package that is a link to a file elsewhere is not followed.
  write_file(m_dir / "elsewhere", "PKG");
  fs::permissions(m_dir / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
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
  fs::remove(m_dir / "Quenlo" / kBundleMarkerName);
  auto off = fetch_in_fetcher(request(marks), m_settings);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, FailureKind::kUpdatesOff);

  UpdateSettings no_endpoints = m_settings;
  no_endpoints.endpoints.clear();
  auto none = fetch_in_fetcher(request(marks), no_endpoints);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailureKind::kNoEndpoints);
  EXPECT_FALSE(fs::exists(m_dir / "ran"));
}

// The real fetcher gives up when the program's end of its standard input closes (the
// program quit), even while a server keeps it waiting.
TEST_F(FetchProcessTest, TheRealFetcherEndsWhenTheProgramGoes) {
  // A server that accepts the connection and never says a word.
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  ASSERT_TRUE(connection.valid());
  auto still = child->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_TRUE(still);
  ASSERT_FALSE(still->has_value()) << "the fetcher ended while the request was open";

  ours.reset();
  auto ended = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value()) << "the fetcher went on after the program had gone";
  EXPECT_FALSE((*ended)->success());
}

TEST_F(FetchProcessTest, TheRealFetcherRefusesARequestItCannotRead) {
  const fs::path input = m_dir / "input";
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
  bad_version.argv = {QUENLO_FETCHER, "one", "x", "y"};
  auto ended = platform::run_child(bad_version);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value, 2);
}

}  // namespace
}  // namespace quenlo::update
