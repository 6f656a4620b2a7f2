#include "update/privileged.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace quenlo::update {
namespace {

using Outcome = tl::expected<void, std::string>;

Outcome run_here(platform::PrivilegedRunner& runner, const platform::PrivilegedCommand& command) {
  try {
    auto status = runner.run_as_admin(command);
    if (!status) return tl::unexpected(status.error().message);
    return {};
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("the install script could not be run: ") + e.what());
  }
}

}  // namespace

tl::expected<void, std::string> run_privileged(const PostToMain& post,
                                               platform::PrivilegedRunner& runner,
                                               platform::PrivilegedCommand command) {
  if (!runner.needs_main_thread()) return run_here(runner, command);
  // The one-shot channel. If the main loop drops the job without running it, the last
  // owner of the promise goes away and the waiting side sees a broken promise instead of
  // waiting forever.
  auto channel = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = channel->get_future();
  // The job must hold the only reference: this function keeps just the future.
  const bool posted =
      post([channel = std::move(channel), &runner, command = std::move(command)]() noexcept {
        channel->set_value(run_here(runner, command));
      });
  if (!posted)
    return tl::unexpected(std::string("cannot reach the main thread to run the install script"));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return tl::unexpected(
        std::string("the main thread dropped the install script without running it"));
  }
}

}  // namespace quenlo::update
