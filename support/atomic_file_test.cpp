#include "support/atomic_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::support {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every entry of the folder but `keep`: leftovers of the writer.
  std::vector<std::string> strays(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_dir)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path m_dir;
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithoutLeftovers) {
  fs::path target = m_dir / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "first, a longer content"));
  EXPECT_EQ(read(target), "first, a longer content");
  // A shorter replacement must not keep the tail of the old file.
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read(target), "second");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read(target), "");
  std::string binary("\0\xff\n\r{", 5);
  ASSERT_TRUE(write_file_atomically(target, binary));
  EXPECT_EQ(read(target), binary);
  EXPECT_TRUE(strays("state.json").empty());
}

// A new file of the program's is private from its first write, whatever the creation
// mask (a 0644 window-state file let every local user read where the window was and
// which pages the user keeps open); only a file asked for as shared follows the mask.
TEST_F(AtomicFileTest, NewFileIsPrivateUnlessAskedForAsShared) {
  struct Case {
    const char* name;
    Access access;
    mode_t mask;
    mode_t mode;
  };
  const Case cases[] = {
      {"private under the usual mask", Access::Private, 022, 0600},
      {"private under an open mask", Access::Private, 0, 0600},
      {"private under a strict mask", Access::Private, 077, 0600},
      {"shared follows the usual mask", Access::Shared, 022, 0644},
      {"shared follows a strict mask", Access::Shared, 077, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = m_dir / ("state" + std::to_string(n++) + ".json");
    mode_t old = ::umask(c.mask);
    auto written = write_file_atomically(target, "x", c.access);
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldStateAndNoTemporaryFile) {
  // Missing folder: nothing is created anywhere.
  auto missing = write_file_atomically(m_dir / "no-such-folder" / "state.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-such-folder"), std::string::npos);
  EXPECT_TRUE(strays("").empty());

  // Target is a folder: the rename fails, the folder and its content stay, and the
  // temporary file is cleaned up.
  fs::create_directory(m_dir / "taken");
  std::ofstream(m_dir / "taken" / "inside") << "keep";
  auto taken = write_file_atomically(m_dir / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(read(m_dir / "taken" / "inside"), "keep");
  EXPECT_TRUE(strays("taken").empty());
}

// --- What a user keeps at the path -------------------------------------------------

constexpr uid_t kNobody = 65534;

// Runs the writer in a child process as the unprivileged user "nobody" when this test
// runs as root (root skips every permission check), else as the user it runs as. The
// writer's error message, or nothing when it succeeded.
std::optional<std::string> write_unprivileged(const fs::path& path, std::string_view contents) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(2);
    }
    auto written = write_file_atomically(path, contents);
    if (written) ::_exit(0);
    const std::string& message = written.error().message;
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return "the child could not become nobody";
  if (WEXITSTATUS(status) == 0) return std::nullopt;
  return message;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A folder tree that belongs to the user the writer runs as.
class AtomicFileOwnerTest : public AtomicFileTest {
 protected:
  void SetUp() override {
    AtomicFileTest::SetUp();
    fs::permissions(m_dir, fs::perms(0755));
  }

 public:
  // Hands a path made by this test to the writer's user.
  void own(const fs::path& p) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  }
  fs::path folder(const std::string& name, mode_t mode = 0755) {
    fs::path p = m_dir / name;
    fs::create_directories(p);
    own(p);
    fs::permissions(p, fs::perms(mode));
    return p;
  }
  void file(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    own(p);
    fs::permissions(p, fs::perms(mode));
  }
  void link(const fs::path& p, const fs::path& to) {
    fs::create_symlink(to, p);
    own(p);
  }
};

// The permission bits of the file and of its folder decide, as they would for a user's
// own save: a read-only file stays as it is, a private one stays private, and a locked
// folder around a writable file still takes the new content.
TEST_F(AtomicFileOwnerTest, TheFileAndFolderPermissionsDecide) {
  const std::string kOld = "the old content, longer than the new";
  struct Case {
    const char* name;
    std::optional<mode_t> file_mode;  // nothing: no file yet
    mode_t folder_mode;
    bool written;
    mode_t mode_after;  // 0: no file
  };
  const Case cases[] = {
      {"read-only file is left as it was", 0444, 0755, false, 0444},
      {"private file stays private", 0600, 0755, true, 0600},
      {"group-writable file keeps its bits", 0664, 0755, true, 0664},
      {"read-only folder, writable file: rewritten in place", 0644, 0555, true, 0644},
      {"read-only folder and file", 0444, 0555, false, 0444},
      {"read-only folder, no file", std::nullopt, 0555, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = folder("case" + std::to_string(n++));
    fs::path target = dir / "state.json";
    if (c.file_mode) file(target, kOld, *c.file_mode);
    fs::permissions(dir, fs::perms(c.folder_mode));
    auto failure = write_unprivileged(target, "new");
    fs::permissions(dir, fs::perms(0755));
    EXPECT_EQ(!failure.has_value(), c.written) << failure.value_or("written");
    if (failure) {
      EXPECT_NE(failure->find("Permission denied"), std::string::npos) << *failure;
    }
    if (c.mode_after == 0) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read(target), c.written ? "new" : kOld);
      EXPECT_EQ(mode_of(target), c.mode_after);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, c.mode_after == 0 ? std::vector<std::string>{}
                                      : std::vector<std::string>{"state.json"});
  }
}

// A symbolic link at the path is followed: the file it names gets the content, in its own
// folder, and the link stays a link. A link that cannot be followed fails and stays.
TEST_F(AtomicFileOwnerTest, SymbolicLinksAreFollowedNotReplaced) {
  struct Case {
    const char* name;
    // Builds the links in `dir` (the link is dir/state.json) and the files in `real`.
    void (*setup)(AtomicFileOwnerTest& t, const fs::path& dir, const fs::path& real);
    const char* final_file;  // relative to `real`; nullptr when the write must fail
    mode_t mode_after;
  };
  const Case cases[] = {
      {"relative link to a file in another folder",
       [](AtomicFileOwnerTest& t, const fs::path& dir, const fs::path& real) {
         t.file(real / "kept.json", "old", 0600);
         t.link(dir / "state.json", fs::path("..") / real.filename() / "kept.json");
       },
       "kept.json", 0600},
      {"absolute link to a link to a file",
       [](AtomicFileOwnerTest& t, const fs::path& dir, const fs::path& real) {
         t.file(real / "kept.json", "old", 0644);
         t.link(real / "hop", "kept.json");
         t.link(dir / "state.json", real / "hop");
       },
       "kept.json", 0644},
      {"link to a missing file creates it",
       [](AtomicFileOwnerTest& t, const fs::path& dir, const fs::path& real) {
         t.link(dir / "state.json", real / "new.json");
       },
       "new.json", 0600},
      {"link to a read-only file",
       [](AtomicFileOwnerTest& t, const fs::path& dir, const fs::path& real) {
         t.file(real / "kept.json", "old", 0444);
         t.link(dir / "state.json", real / "kept.json");
       },
       nullptr, 0444},
      {"link loop",
       [](AtomicFileOwnerTest& t, const fs::path& dir, const fs::path&) {
         t.link(dir / "a", "state.json");
         t.link(dir / "state.json", "a");
       },
       nullptr, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = folder("links" + std::to_string(n));
    fs::path real = folder("real" + std::to_string(n++));
    c.setup(*this, dir, real);
    const fs::path link_to = fs::read_symlink(dir / "state.json");
    mode_t old_mask = ::umask(022);
    auto failure = write_unprivileged(dir / "state.json", "new");
    ::umask(old_mask);
    EXPECT_EQ(!failure.has_value(), c.final_file != nullptr) << failure.value_or("written");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / "state.json", ec), link_to) << "the link was replaced";
    if (c.final_file) {
      EXPECT_EQ(read(real / c.final_file), "new");
      EXPECT_EQ(mode_of(real / c.final_file), c.mode_after);
    } else if (c.mode_after != 0) {
      EXPECT_EQ(read(real / "kept.json"), "old");
      EXPECT_EQ(mode_of(real / "kept.json"), c.mode_after);
    }
    // No temporary file is left in either folder.
    for (const fs::path& d : {dir, real}) {
      for (const auto& e : fs::directory_iterator(d)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
      }
    }
  }
}

// A writer killed at random moments: whenever it dies, the file holds one of the two
// complete documents, never a torn or empty one.
TEST_F(AtomicFileTest, KilledWriterLeavesOldOrNewDocument) {
  fs::path target = m_dir / "state.json";
  // Different lengths and fillers, so a partial or mixed file is visible.
  const std::string a = "{\n  \"doc\": \"A\"" + std::string(200000, 'a') + "\n}";
  const std::string b = "{\n  \"doc\": \"B\"" + std::string(70000, 'b') + "\n}";
  ASSERT_TRUE(write_file_atomically(target, a));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint64_t i = 0;; ++i) {
        if (!write_file_atomically(target, (i % 2) ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    std::string now = read(target);
    ASSERT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes";
  }
  // A killed writer may leave its temporary file; it must never be the target's name.
  for (const auto& name : strays("state.json")) {
    EXPECT_EQ(name.rfind(".state.json.tmp.", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace quenlo::support
