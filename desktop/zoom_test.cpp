#include "desktop/zoom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/testing.h"

namespace quenlo::desktop {
namespace {

namespace fs = std::filesystem;

class ZoomFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return m_dir / kZoomFileName; }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next read; opening it also empties what an earlier row left.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  testing::TempDir m_dir;
};

TEST_F(ZoomFileTest, KeptLevelReadsBackAndTheFileIsPrivate) {
  ASSERT_TRUE(write_zoom(file(), 1.25));
  EXPECT_DOUBLE_EQ(read_zoom(file()), 1.25);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(file()), "{\n  \"level\": 1.25\n}");
}

// A broken or hostile file must not leave the page unreadably small or huge.
TEST_F(ZoomFileTest, AnythingElseReadsAsThePagesOwnSize) {
  struct Case {
    const char* name;
    std::string text;  // empty name: no file at all
    double level;
  };
  const Case cases[] = {
      {"a stored level", R"({"level": 0.8})", 0.8},
      {"too small", R"({"level": 0.01})", 1.0},
      {"too large", R"({"level": 500})", 1.0},
      {"negative", R"({"level": -1})", 1.0},
      {"not a number", R"({"level": "2"})", 1.0},
      {"no level", R"({"zoom": 2})", 1.0},
      {"not an object", "[2]", 1.0},
      {"not JSON", "level=2", 1.0},
      {"empty", "", 1.0},
      {"deeply nested", std::string(10000, '['), 1.0},
      {"oversized", R"({"level": 2, "pad": ")" + std::string(kMaxZoomFileBytes, 'x') + "\"}", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    EXPECT_DOUBLE_EQ(read_zoom(file()), c.level);
  }
  fs::remove(file());
  EXPECT_DOUBLE_EQ(read_zoom(file()), 1.0);
  // A folder where the file should be reads as no file.
  fs::create_directory(file());
  EXPECT_DOUBLE_EQ(read_zoom(file()), 1.0);
  fs::remove(file());
  // So does a FIFO, which must not block the start (nobody ever writes to it) ...
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_DOUBLE_EQ(read_zoom(file()), 1.0);
  fs::remove(file());
  // ... and a link, even to a valid file: the level is the program's own file's.
  std::ofstream(m_dir / "elsewhere.json") << R"({"level": 2})";
  fs::create_symlink("elsewhere.json", file());
  EXPECT_DOUBLE_EQ(read_zoom(file()), 1.0);
}

}  // namespace
}  // namespace quenlo::desktop
