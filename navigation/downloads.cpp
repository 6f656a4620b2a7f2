#include "navigation/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/user_folders.h"

namespace quenlo::navigation {
namespace {

namespace fs = std::filesystem;

// Longest file name (in bytes) the Linux file systems take.
constexpr size_t kNameMax = 255;
// How many " (n)" names are tried before giving up: a folder holding that many copies of
// one name is not one a person expects the next copy to land in.
constexpr int kMaxCopies = 9999;

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) {
    return std::string(text);
  }
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut));
}

// stem + suffix + extension, shortened to kNameMax bytes: the extension keeps its place
// unless it alone would crowd out the stem.
std::string compose_name(std::string_view stem, std::string_view suffix,
                         std::string_view extension) {
  if (stem.size() + suffix.size() + extension.size() <= kNameMax) {
    return std::string(stem).append(suffix).append(extension);
  }
  constexpr size_t kMinStem = 16;
  size_t room = kNameMax - suffix.size();
  std::string ext = utf8_prefix(extension, room - kMinStem);
  std::string name = utf8_prefix(stem, room - ext.size());
  return name.append(suffix).append(ext);
}

}  // namespace

fs::path download_folder() {
  if (auto dir = platform::user_folder(platform::UserFolder::Download)) {
    return *dir;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

std::string safe_download_name(std::string_view suggested) {
  size_t slash = suggested.rfind('/');
  if (slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  // A leading dot would hide the file from the user (and "." and ".." name folders).
  while (!suggested.empty() && suggested.front() == '.') {
    suggested.remove_prefix(1);
  }
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) {
    auto byte = static_cast<unsigned char>(c);
    name += (byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  if (name.empty()) {
    return "download";
  }
  size_t dot = name.find('.');
  if (dot == std::string::npos) {
    return utf8_prefix(name, kNameMax);
  }
  return compose_name(std::string_view(name).substr(0, dot), "",
                      std::string_view(name).substr(dot));
}

tl::expected<fs::path, DownloadError> reserve_download(const fs::path& folder,
                                                       std::string_view suggested) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) {
    return tl::unexpected(DownloadError{"no download folder: " + ec.message()});
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return tl::unexpected(DownloadError{"could not create " + dir.string() + ": " + ec.message()});
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return tl::unexpected(
        DownloadError{"could not open " + dir.string() + ": " + std::strerror(errno)});
  }

  const std::string name = safe_download_name(suggested);
  const size_t dot = name.find('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);

  tl::expected<fs::path, DownloadError> result =
      tl::unexpected(DownloadError{"no free name for " + name + " in " + dir.string()});
  for (int n = 0; n <= kMaxCopies; ++n) {
    std::string candidate =
        compose_name(stem, n == 0 ? "" : " (" + std::to_string(n) + ")", extension);
    // O_EXCL makes the existence check and the creation one step: a file, folder or
    // link (even a dangling one) of that name makes it fail with EEXIST.
    int fd = openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0666);
    if (fd >= 0) {
      close(fd);
      result = dir / candidate;
      break;
    }
    if (errno != EEXIST) {
      result = tl::unexpected(DownloadError{"could not create " + (dir / candidate).string() +
                                            ": " + std::strerror(errno)});
      break;
    }
  }
  close(dir_fd);
  return result;
}

}  // namespace quenlo::navigation
