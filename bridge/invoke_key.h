// The invoke key: a secret drawn once per run and written into the bridge script of
// every page; a call that does not carry it back is dropped. It keeps frames that did
// not get the script (iframes of other origins) from calling commands.
//
// Threads: any thread; no shared state.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace quenlo::bridge {

struct InvokeKeyError {
  std::string message;
};

// 16 bytes from the system's random source (support/random.h), Z85-encoded: 20
// characters.
tl::expected<std::string, InvokeKeyError> make_invoke_key();

}  // namespace quenlo::bridge
