// The folder that keeps a release package while it downloads, and what the program does
// with a package found there: no network here, so the window's process can use it
// without loading the HTTP client (update/fetch_process.h).
//
// Threads: any thread.
// Ownership: the returned PackageBytes are the caller's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <tl/expected.hpp>

#include "update/types.h"

namespace quenlo::update {

// The folder that keeps a package while it downloads: "com.quenlo.desktop/update" in the
// user's data folder ($XDG_DATA_HOME or ~/.local/share), the program's private folder;
// nothing without a usable home. Not in the cache folder, where earlier versions kept it:
// the engine's sandbox lets the page's process read and write the whole cache folder, and
// nothing a page can reach may hold what the update acts on.
std::optional<std::filesystem::path> download_folder();

// Where earlier versions kept the package: "com.quenlo.desktop/update" in the cache folder.
// Its files are deleted when the program looks for updates (forget_download).
std::optional<std::filesystem::path> earlier_download_folder();

// The names of the files download_package_resumable keeps in its folder.
inline constexpr char kPartialFileName[] = "package.part";
inline constexpr char kPartialStateName[] = "package.part.json";

// Deletes the files download_package_resumable keeps in `folder` (after the package was
// installed, or when no release is wanted any more).
void forget_download(const std::filesystem::path& folder);

// Whether `st` is what a kept package must be: a plain, non-empty file of this user's with
// one name, that only this user may read and write.
bool is_private_package_file(const struct stat& st);

// A copy, in this process's own memory, of the package kept in `folder`: only a private
// package file (is_private_package_file) of at most the build's package limit, opened
// without following a link and without waiting (a FIFO put there is refused, not waited
// on). The copy is what the caller verifies and unpacks, so whatever changes the file
// meanwhile changes neither.
[[nodiscard]] tl::expected<PackageBytes, UpdateFailure> read_kept_package(
    const std::filesystem::path& folder);

}  // namespace quenlo::update
