// The page zoom the user chose, kept across restarts in a small file of the program's data
// folder ("zoom.json": {"level": 1.25}). A file that is missing, unreadable, too large,
// not a regular file (a FIFO, a link, a device) or not such an object, or whose level lies
// outside the zoom range, reads as the page's own size (1).
//
// Threads: any; the functions keep no state. The program calls them on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace quenlo::desktop {

inline constexpr char kZoomFileName[] = "zoom.json";
// A longer file is not one this program wrote.
inline constexpr size_t kMaxZoomFileBytes = 4096;

double read_zoom(const std::filesystem::path& file);
// Writes the level (private to the user, replaced whole); the error's text on failure.
tl::expected<void, std::string> write_zoom(const std::filesystem::path& file, double level);

}  // namespace quenlo::desktop
