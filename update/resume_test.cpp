// Resumed downloads against the demo service on loopback (real HTTPS, its fault kit),
// with packages signed by the real minisign tool: a download cut off goes on from where it
// stopped, asking only for the rest; anything that makes the kept part doubtful makes it
// start over; the result always verifies as a whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/testing.h"
#include "tools/demo/demo_server.h"
#include "update/download.h"
#include "update/minisign_testing.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;

constexpr size_t kPackageSize = 2 << 20;
constexpr char kPackageName[] = "quenlo-1.3.0.tar.gz";

const demo::CertPair& test_cert() {
  static const demo::CertPair pair = *demo::make_self_signed("localhost");
  return pair;
}

demo::Faults faults(std::initializer_list<const char*> specs) {
  demo::Faults f;
  for (const char* spec : specs) EXPECT_TRUE(demo::add_fault(f, spec).has_value()) << spec;
  return f;
}

class ResumeTest : public ::testing::Test {
 public:  // the cases below reach the fixture through lambdas
  void SetUp() override {
    fs::create_directories(m_dir / "pages");
    testing::write_file(m_dir / "pages" / "index.html", "<p>demo</p>");
    fs::create_directories(m_dir / "releases");
    testing::write_file(m_dir / "releases" / "latest.json", "{}");
    m_key = testing::make_key(m_dir, "release");
    publish(1);
    demo::ServerOptions options;
    options.cert = test_cert();
    options.pages_dir = m_dir / "pages";
    options.releases_dir = m_dir / "releases";
    auto server = demo::DemoServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    m_server = std::move(*server);
    m_folder = m_dir / "cache" / "com.quenlo.desktop" / "update";
  }

  // Puts a package of pseudo-random bytes (from `seed`) on the server and signs it.
  void publish(uint64_t seed) {
    std::mt19937_64 random(seed);
    m_package.resize(kPackageSize);
    for (auto& byte : m_package) byte = static_cast<char>(random());
    const fs::path file = m_dir / "releases" / kPackageName;
    testing::write_file(file, m_package);
    m_signature = testing::sign(m_dir, m_key, file, "timestamp:1\tversion:1.3.0");
  }

  AvailableUpdate update() const {
    AvailableUpdate u;
    u.version = *semver::parse("1.3.0");
    u.current_version = *semver::parse("1.2.0");
    u.download_url = *url::parse("https://localhost:" + std::to_string(m_server->port()) +
                                 "/releases/" + kPackageName);
    u.signature = m_signature;
    u.pubkey = m_key.pubkey_b64;
    u.request_options.no_proxy = true;
    u.request_options.trusted_pem = test_cert().cert_pem;
    u.request_options.trusted_pem_host = "localhost";
    // A stalled body is given up after two silent seconds.
    u.request_options.stall_timeout = std::chrono::seconds(2);
    return u;
  }

  // One run's download; `received` counts the body bytes that arrived.
  tl::expected<PackageBytes, UpdateFailure> download(uint64_t* received = nullptr) {
    return download_package_resumable(
        update(), m_folder,
        [received](size_t n, std::optional<uint64_t>) {
          if (received) *received += n;
        },
        [] {});
  }

  // The Range header of each package request so far ("" for none), in order.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& entry : nlohmann::json::parse(m_server->request_log_json())) {
      if (entry["path"] == std::string("/releases/") + kPackageName)
        out.push_back(entry["range"].get<std::string>());
    }
    return out;
  }

  uint64_t partial_size() const {
    struct stat st {};
    return lstat((m_folder / kPartialFileName).c_str(), &st) == 0
               ? static_cast<uint64_t>(st.st_size)
               : 0;
  }

  bool partial_exists() const {
    struct stat st {};
    return lstat((m_folder / kPartialFileName).c_str(), &st) == 0;
  }

  void expect_package(const tl::expected<PackageBytes, UpdateFailure>& got) const {
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), m_package.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), m_package);
  }

  TempDir m_dir;
  testing::MinisignKey m_key;
  std::string m_package;
  std::string m_signature;
  std::unique_ptr<demo::DemoServer> m_server;
  fs::path m_folder;
};

TEST_F(ResumeTest, CutsAt30And60And90PercentEachContinueWithOnlyTheRest) {
  // Each run is cut another way: a reset connection, a body that ends early, a body that
  // stalls until the client gives up.
  struct Case {
    const char* fault;
    double at;
  };
  const Case cases[] = {{"reset=30%", 0.3}, {"truncate=60%", 0.6}, {"stall=90%", 0.9}};
  std::vector<uint64_t> kept = {0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    m_server->set_faults(faults({c.fault}));
    auto cut = download();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().kind == FailureKind::kTransport ||
                cut.error().kind == FailureKind::kBody)
        << cut.error().message;
    const uint64_t size = partial_size();
    // A reset may lose what was in flight; nothing past the cut ever arrives.
    EXPECT_GT(size, kept.back());
    EXPECT_LE(size, static_cast<uint64_t>(c.at * kPackageSize));
    struct stat st {};
    ASSERT_EQ(stat((m_folder / kPartialFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    kept.push_back(size);
  }
  m_server->set_faults({});
  uint64_t received = 0;
  expect_package(download(&received));
  EXPECT_EQ(received, kPackageSize - kept.back());

  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], "");
  for (size_t i = 1; i < asked.size(); ++i)
    EXPECT_EQ(asked[i], "bytes=" + std::to_string(kept[i]) + "-");
}

TEST_F(ResumeTest, ChangedPackageOrServerWithoutRangesStartsOver) {
  struct Case {
    const char* name;
    std::function<void(ResumeTest&)> between;  // what happens on the server between runs
    bool asks_range;                           // whether the second run still asks for a range
  };
  const Case cases[] = {
      // A new package with its new signature: the kept part belongs to another file.
      {"package re-published", [](ResumeTest& t) { t.publish(2); }, false},
      // The same signature, but the server's copy is newer: If-Range no longer matches and
      // the server sends the whole file.
      {"package file replaced under the same manifest",
       [](ResumeTest& t) {
         const fs::path file = t.m_dir / "releases" / kPackageName;
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
       },
       true},
      // A server that takes no ranges is not asked for one.
      {"server without ranges",
       [](ResumeTest& t) { t.m_server->set_faults(faults({"no-ranges"})); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_download(m_folder);
    publish(1);
    m_server->set_faults(c.name == std::string("server without ranges")
                             ? faults({"no-ranges", "truncate=50%"})
                             : faults({"truncate=50%"}));
    ASSERT_FALSE(download());
    ASSERT_GT(partial_size(), 0u);
    m_server->set_faults({});
    c.between(*this);
    const size_t before = ranges().size();
    uint64_t received = 0;
    expect_package(download(&received));
    EXPECT_EQ(received, kPackageSize);  // every byte again
    const auto asked = ranges();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(!asked.back().empty(), c.asks_range) << asked.back();
  }
}

TEST_F(ResumeTest, HostileAnswersDeleteTheKeptPartAndTheNextRunStartsOver) {
  struct Case {
    const char* fault;
    FailureKind kind;
  };
  const Case cases[] = {
      // 206 with the file from its start instead of the range asked for.
      {"wrong-range", FailureKind::kBody},
      // The right Content-Range, and then more body than it covers.
      {"long-range", FailureKind::kBody},
      // A package that does not verify (one byte changed in the part still to come).
      {"corrupt", FailureKind::kSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    forget_download(m_folder);
    m_server->set_faults(faults({"truncate=30%"}));
    ASSERT_FALSE(download());
    ASSERT_GT(partial_size(), 0u);
    m_server->set_faults(faults({c.fault}));
    auto hostile = download();
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().kind, c.kind) << hostile.error().message;
    EXPECT_FALSE(partial_exists());
    m_server->set_faults({});
    const size_t before = ranges().size();
    expect_package(download());
    EXPECT_EQ(ranges().at(before), "");
  }
}

// The failure's kind decides what is kept: a cut keeps the part that arrived, an answer past
// the size limit is not worth keeping and takes the kept part with it.
TEST_F(ResumeTest, AnswerPastTheSizeLimitDeletesTheKeptPart) {
  m_server->set_faults(faults({"reset=30%"}));
  ASSERT_FALSE(download());
  ASSERT_GT(partial_size(), 0u);
  m_server->set_faults({});
  AvailableUpdate limited = update();
  limited.request_options.max_package_bytes = kPackageSize / 4;
  auto refused = download_package_resumable(limited, m_folder, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::kBody) << refused.error().message;
  EXPECT_FALSE(partial_exists());
  // The next run, within the limit, starts over.
  const size_t before = ranges().size();
  expect_package(download());
  EXPECT_EQ(ranges().at(before), "");
}

TEST_F(ResumeTest, PartialSwappedForALinkIsNeverFollowed) {
  m_server->set_faults(faults({"truncate=50%"}));
  ASSERT_FALSE(download());
  m_server->set_faults({});
  const fs::path victim = m_dir / "victim";
  testing::write_file(victim, "a file of the user's");
  fs::remove(m_folder / kPartialFileName);
  fs::create_symlink(victim, m_folder / kPartialFileName);

  expect_package(download());
  EXPECT_EQ(testing::read_file(victim), "a file of the user's");
  EXPECT_EQ(ranges().back(), "");
  struct stat st {};
  ASSERT_EQ(lstat((m_folder / kPartialFileName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The record beside the partial file swapped for a FIFO nobody writes to (a plain open
// waits for a writer for ever), or for a link to a copy of itself: neither is read, and
// the download starts over instead of hanging or trusting it.
TEST_F(ResumeTest, RecordSwappedForAFifoOrALinkIsNotReadAndTheDownloadStartsOver) {
  struct Case {
    const char* name;
    bool fifo;  // else a link to a copy of the record
  };
  constexpr Case cases[] = {{"a FIFO", true}, {"a link to a copy", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_download(m_folder);
    m_server->set_faults(faults({"truncate=50%"}));
    ASSERT_FALSE(download());
    m_server->set_faults({});
    const fs::path record = m_folder / kPartialStateName;
    ASSERT_TRUE(fs::is_regular_file(record));
    if (c.fifo) {
      fs::remove(record);
      ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    } else {
      fs::copy_file(record, m_dir / "record-copy.json", fs::copy_options::overwrite_existing);
      fs::remove(record);
      fs::create_symlink(m_dir / "record-copy.json", record);
    }
    const size_t before = ranges().size();
    expect_package(download());
    EXPECT_EQ(ranges().at(before), "");
  }
}

// Another local user (nobody) reaches a partial file left with open modes and grows it, or
// puts a file of their own in its place: neither is continued, the download starts over.
TEST_F(ResumeTest, PartialTouchedByAnotherUserIsNotTrusted) {
  struct Case {
    const char* name;
    const char* script;  // run as nobody in the partial folder
    bool resumes;
  };
  const Case cases[] = {
      {"grown", "head -c 100000 /dev/zero >> package.part", false},
      {"replaced",
       "head -c 100000 package.part > mine && rm -f package.part && mv mine package.part", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_download(m_folder);
    m_server->set_faults(faults({"truncate=50%"}));
    ASSERT_FALSE(download());
    m_server->set_faults({});
    const uint64_t kept = partial_size();
    // The folder and file left open to everyone, as by a careless tool.
    ASSERT_EQ(chmod(m_folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod((m_folder / kPartialFileName).c_str(), 0666), 0);
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    for (fs::path p = m_folder.parent_path(); p != m_dir.path(); p = p.parent_path())
      ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    auto attack = testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                                "-c", "cd '" + m_folder.string() + "' && " + c.script},
                               m_dir.path());
    ASSERT_EQ(attack.exit_code, 0) << attack.err;
    ASSERT_NE(partial_size(), kept);

    const size_t before = ranges().size();
    expect_package(download());
    EXPECT_EQ(ranges().at(before), c.resumes ? "bytes=" + std::to_string(kept) + "-" : "");
  }
}

TEST_F(ResumeTest, SecondDownloadIntoTheSameFolderWaitsItsTurn) {
  fs::create_directories(m_folder);
  const int fd = open((m_folder / "download.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto busy = download();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, FailureKind::kTransport);
  EXPECT_TRUE(ranges().empty());
  close(fd);
  expect_package(download());
}

}  // namespace
}  // namespace quenlo::update
