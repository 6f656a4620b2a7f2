// Where a download started by a page is saved: the user's download folder, and a file
// name there that no other file has, reserved by creating the file.
//
// Threads: any thread. reserve_download is safe to call concurrently, also from other
// processes: the name is claimed with O_CREAT|O_EXCL, so two callers never get the same
// file. Ownership: returned paths are copies; the reserved (empty) file belongs to the
// caller, who writes the download into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::navigation {

struct DownloadError {
  std::string message;
};

// The folder downloads go to: the user's download folder (platform/user_folders.h), else
// the current working directory.
std::filesystem::path download_folder();

// A file name that stays inside the folder it is joined to: the last "/"-separated part
// of `suggested`, without leading dots and with control characters replaced by "_", cut
// to the file-system's name length; "download" when nothing usable is left.
std::string safe_download_name(std::string_view suggested);

// Claims the first free name in `folder` for `suggested` (made safe as above): the name
// itself, then stem + " (n)" + extension for n = 1, 2, ..., where the stem is the name up
// to its first "." and the extension the rest. The file is created empty; an existing
// file, folder or link of that name is never touched. The folder is created when
// missing. Returns the full path of the claimed file.
tl::expected<std::filesystem::path, DownloadError> reserve_download(
    const std::filesystem::path& folder, std::string_view suggested);

}  // namespace quenlo::navigation
