#include "update/privileged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/privileged.h"
#include "support/testing.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::run;
using quenlo::testing::TempDir;

// A runner that records the thread it ran on.
class RecordingRunner : public platform::PrivilegedRunner {
 public:
  explicit RecordingRunner(platform::Status result, bool main_thread = true)
      : m_result(std::move(result)), m_main_thread(main_thread) {}
  platform::Status run_as_admin(const platform::PrivilegedCommand& command) override {
    m_program = command.program;
    m_arguments = command.arguments;
    m_thread = std::this_thread::get_id();
    return m_result;
  }
  bool needs_main_thread() const override { return m_main_thread; }
  platform::Status m_result;
  bool m_main_thread;
  fs::path m_program;
  std::vector<std::string> m_arguments;
  std::thread::id m_thread;
};

// A stand-in main loop on its own thread: runs posted jobs in order until stopped.
class FakeMainLoop {
 public:
  FakeMainLoop() : m_thread([this] { loop(); }) {}
  ~FakeMainLoop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  PostToMain poster() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      m_cv.notify_all();
      return true;
    };
  }
  std::thread::id id() const { return m_thread.get_id(); }

 private:
  void loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
      if (m_jobs.empty()) return;
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  bool m_stop = false;
  std::thread m_thread;
};

// A runner bound to the main thread (the macOS scripting facility) is handed over to it.
TEST(RunPrivileged, MainThreadRunnerRunsOnTheMainThreadAndReportsTheOutcome) {
  FakeMainLoop main_loop;
  RecordingRunner ok({});
  EXPECT_TRUE(run_privileged(main_loop.poster(), ok, {"/opt/quenlo", {"--a", "b c"}}).has_value());
  EXPECT_EQ(ok.m_program, "/opt/quenlo");
  EXPECT_EQ(ok.m_arguments, (std::vector<std::string>{"--a", "b c"}));
  EXPECT_EQ(ok.m_thread, main_loop.id());

  RecordingRunner cancelled(platform::fail("prompt cancelled"));
  auto r = run_privileged(main_loop.poster(), cancelled, {"/p", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "prompt cancelled");
}

// Any other runner (pkexec) runs on the calling thread, the update thread: the main thread
// is never asked, so the window keeps working through the whole administrator prompt.
TEST(RunPrivileged, OtherRunnersRunOnTheCallingThreadWithoutTheMainLoop) {
  int posted = 0;
  const PostToMain count_posts = [&](std::function<void()>) {
    ++posted;
    return false;
  };
  RecordingRunner ok({}, /*main_thread=*/false);
  EXPECT_TRUE(run_privileged(count_posts, ok, {"/opt/quenlo", {"--a"}}).has_value());
  EXPECT_EQ(ok.m_thread, std::this_thread::get_id());
  RecordingRunner cancelled(platform::fail("prompt cancelled"), /*main_thread=*/false);
  auto r = run_privileged(count_posts, cancelled, {"/p", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "prompt cancelled");
  EXPECT_EQ(posted, 0);
}

TEST(RunPrivileged, UnreachableOrDroppingMainLoopFailsWithoutHanging) {
  RecordingRunner runner({});
  EXPECT_FALSE(
      run_privileged([](std::function<void()>) { return false; }, runner, {"/p", {}}).has_value());
  // Accepted, then dropped unrun (the loop ended): the waiting side must come back.
  EXPECT_FALSE(run_privileged(
                   [](std::function<void()> job) {
                     std::function<void()> gone = std::move(job);
                     return true;
                   },
                   runner, {"/p", {}})
                   .has_value());
  EXPECT_TRUE(runner.m_program.empty());
}

}  // namespace
}  // namespace quenlo::update
