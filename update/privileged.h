// The installer's privileged path: the hand-off that runs a program on the main thread
// with administrator rights (platform/privileged.h) while the update thread waits.
//
// Threads: run_privileged_on_main is called on the update thread and blocks it until the
// main thread has run the program.
// Ownership: everything is returned by value; the runner must outlive the call.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/privileged.h"

namespace quenlo::update {

// Posts a job to the main thread (AppHandle::run_on_main). False when the loop is gone.
using PostToMain = std::function<bool(std::function<void()>)>;

// Update thread only (on the main thread itself `post` must run the job at once, as
// AppHandle::run_on_main does). Hands `program` and its `arguments` to the main thread,
// where `runner` runs them as the administrator, and waits without a time limit for the
// outcome through a one-shot channel. A job that cannot be posted, or that is dropped
// without running, is a failure.
tl::expected<void, std::string> run_privileged_on_main(const PostToMain& post,
                                                       platform::PrivilegedRunner& runner,
                                                       std::filesystem::path program,
                                                       std::vector<std::string> arguments);

}  // namespace quenlo::update
