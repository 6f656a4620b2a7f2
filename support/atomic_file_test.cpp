#include "support/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

TEST_F(AtomicFileTest, NewFileFollowsTheCreationMask) {
  fs::path target = m_dir / "state.json";
  mode_t old = ::umask(022);
  auto written = write_file_atomically(target, "x");
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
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
