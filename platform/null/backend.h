// The stub backend of the platform seam: how a program built against it starts. It never
// gets a runtime: start() fails, and every other call of the seam fails cleanly.
//
// Threads: any thread.
#pragma once

#include <memory>

#include "platform/runtime.h"
#include "platform/types.h"

namespace quenlo::platform::null {

// Fails: this backend has no desktop.
Result<std::unique_ptr<Runtime>> start();

}  // namespace quenlo::platform::null
