#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "update/services.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

// After "Restart", the main thread (as the loop ends) and the update thread (when it finds
// the loop gone) can both reach the relaunch; the user must get one new program, not two.
TEST(Relaunch, StartsOneProgramWhenBothThreadsAsk) {
  const fs::path dir = fs::temp_directory_path() / ("relaunch-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path starts = dir / "starts";
  const fs::path script = dir / "program.sh";
  std::ofstream(script) << "#!/bin/sh\necho started >> '" << starts.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  const platform::ProcessIdentity identity{script, {}};
  std::thread main_thread([&] { relaunch(identity); });
  std::thread update_thread([&] { relaunch(identity); });
  main_thread.join();
  update_thread.join();
  relaunch(identity);

  for (int i = 0; i < 100 && !fs::exists(starts); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Give a second program, had one been started, the time to write its line too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ifstream in(starts);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "started\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quenlo::update
