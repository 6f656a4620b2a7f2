// The installer's privileged path: runs a program with administrator rights
// (platform/privileged.h) for the update thread, which waits for the outcome.
//
// Threads: run_privileged is called on the update thread and blocks it until the program
// has ended. A runner that may run anywhere (Linux: pkexec) runs right there, so the main
// thread keeps the window painting and answering through the whole administrator prompt;
// a runner that needs the main thread (macOS: its scripting facility) is handed over to
// it, and the update thread waits on a one-shot channel.
// Ownership: everything is returned by value; the runner must outlive the call.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "platform/privileged.h"

namespace quenlo::update {

// Posts a job to the main thread (AppHandle::run_on_main). False when the loop is gone.
using PostToMain = std::function<bool(std::function<void()>)>;

// Update thread only (on the main thread itself `post` must run the job at once, as
// AppHandle::run_on_main does). Runs `command` as the administrator through `runner` and
// waits without a time limit for the outcome. For a runner that needs the main thread, a
// job that cannot be posted, or that is dropped without running, is a failure.
tl::expected<void, std::string> run_privileged(const PostToMain& post,
                                               platform::PrivilegedRunner& runner,
                                               platform::PrivilegedCommand command);

}  // namespace quenlo::update
