#include "update/privileged.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace quenlo::update {

tl::expected<void, std::string> run_privileged_on_main(const PostToMain& post,
                                                       platform::PrivilegedRunner& runner,
                                                       std::filesystem::path program,
                                                       std::vector<std::string> arguments) {
  using Outcome = tl::expected<void, std::string>;
  // The one-shot channel. If the main loop drops the job without running it, the last
  // owner of the promise goes away and the waiting side sees a broken promise instead of
  // waiting forever.
  auto channel = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = channel->get_future();
  // The job must hold the only reference: this function keeps just the future.
  const bool posted = post([channel = std::move(channel), &runner, program = std::move(program),
                            arguments = std::move(arguments)]() noexcept {
    Outcome result;
    try {
      auto status = runner.run_as_admin(program, arguments);
      if (!status) result = tl::unexpected(status.error().message);
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string("the install script could not be run: ") + e.what());
    }
    channel->set_value(std::move(result));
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
