#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIdentity, NamesThisExecutable) {
  const auto identity = capture_process_identity();
  ASSERT_FALSE(identity.executable.empty());
  EXPECT_EQ(identity.executable.filename(), "platform_tests");
  EXPECT_TRUE(fs::exists(identity.executable));
}

// The relaunch must hand over every argument untouched and must not wait for the child:
// a started program that outlives the call writes its arguments where we can read them.
TEST(SpawnDetached, StartsTheProgramWithItsArgumentsAndDoesNotWait) {
  const fs::path dir = fs::temp_directory_path() / ("spawn-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "record.sh";
  const fs::path out = dir / "args.txt";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
      << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  ASSERT_TRUE(spawn_detached(script, {"a b", "--flag", "$(touch x)", ""}).has_value());
  // The call came back before the program finished its sleep.
  EXPECT_FALSE(fs::exists(out));
  for (int i = 0; i < 100 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a b\n--flag\n$(touch x)\n\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));  // no shell ran the argument
  fs::remove_all(dir);
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  auto result = spawn_detached("/nonexistent/quenlo", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("/nonexistent/quenlo"), std::string::npos);
}

}  // namespace
}  // namespace quenlo::platform
