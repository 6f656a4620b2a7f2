#include "platform/drawing_path.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

class DrawingPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenlo-dri-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    fs::permissions(m_dir, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A stand-in /dev/dri holding `names` (a trailing '/' makes a folder).
  fs::path dri(const std::vector<std::string>& names, const std::string& label) {
    fs::path folder = m_dir / label;
    fs::create_directory(folder);
    for (const auto& name : names) {
      if (!name.empty() && name.back() == '/') {
        fs::create_directory(folder / name.substr(0, name.size() - 1));
      } else {
        std::ofstream(folder / name) << "";
        fs::permissions(folder / name, fs::perms(0666));
      }
    }
    return folder;
  }

  fs::path m_dir;
};

// The machine decides unless a variable forces one path; a card node or a look-alike name
// is no render node, and the software path is what a machine without one gets.
TEST_F(DrawingPathTest, ChoosesFromTheVariablesThenTheRenderNodes) {
  struct Case {
    const char* label;
    const char* software;
    const char* gpu;
    std::vector<std::string> nodes;
    bool missing_folder;
    DrawingPath path;
    const char* reason;
  };
  const Case cases[] = {
      {"no-dri-folder", "", "", {}, true, DrawingPath::kSoftware, "no GPU found"},
      {"empty-dri", "", "", {}, false, DrawingPath::kSoftware, "no GPU found"},
      // A card node without a render node: KMS only (a virtual display adapter).
      {"card-only", "", "", {"card0", "by-path/"}, false, DrawingPath::kSoftware, "no GPU found"},
      {"look-alikes",
       "",
       "",
       {"renderD", "renderDx", "renderD12a", "xrenderD128"},
       false,
       DrawingPath::kSoftware,
       "no GPU found"},
      {"render-node",
       "",
       "",
       {"card0", "renderD129", "renderD128"},
       false,
       DrawingPath::kGpu,
       "GPU renderD128"},
      {"software-forced",
       "1",
       "",
       {"renderD128"},
       false,
       DrawingPath::kSoftware,
       "QUENLO_SOFTWARE_RENDERING=1"},
      {"gpu-forced", "", "1", {}, false, DrawingPath::kGpu, "QUENLO_GPU_RENDERING=1"},
      {"both-forced", "1", "1", {}, false, DrawingPath::kSoftware, "QUENLO_SOFTWARE_RENDERING=1"},
      // Only "1" forces: other values are the machine's choice.
      {"not-one", "yes", "0", {}, false, DrawingPath::kSoftware, "no GPU found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path folder = c.missing_folder ? m_dir / "absent" : dri(c.nodes, c.label);
    DrawingChoice choice = choose_drawing_path(c.software, c.gpu, folder);
    EXPECT_EQ(choice.path, c.path);
    std::string expected = c.reason;
    if (expected.rfind("GPU ", 0) == 0) {
      expected = "GPU " + (folder / expected.substr(4)).string();
    }
    EXPECT_EQ(choice.reason, expected);
  }
}

// A render node this user may not open (not in the render group) leaves Mesa on its
// software rasteriser, so it must not count as a GPU. Root opens anything, so the check
// runs as nobody in a child.
TEST_F(DrawingPathTest, ARenderNodeTheUserCannotOpenIsNoGpu) {
  fs::path folder = dri({"renderD128"}, "closed");
  fs::permissions(folder / "renderD128", fs::perms::none);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    DrawingChoice choice = choose_drawing_path("", "", folder);
    _exit(choice.path == DrawingPath::kSoftware && choice.reason == "no GPU found" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody, 1: the node counted";
}

}  // namespace
}  // namespace quenlo::platform
