// libFuzzer target for the window-state file reader: any bytes must be either refused or
// read into records that the writer writes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window_state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = quenlo::window_state::parse_window_state(text);
  if (!map) return 0;
  auto again =
      quenlo::window_state::parse_window_state(quenlo::window_state::serialize_window_state(*map));
  if (!again || *again != *map) std::abort();
  return 0;
}
