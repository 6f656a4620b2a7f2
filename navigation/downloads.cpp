#include "navigation/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

std::optional<std::string> getenv_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of user-dirs.dirs, parsed the way GLib's g_get_user_special_dir does: the key,
// "=", a double-quoted value up to the line's last quote, which is either "$HOME" plus a
// relative part or an absolute path. Lines of any other shape are skipped.
std::optional<fs::path> parse_download_line(std::string_view line,
                                            const std::optional<std::string>& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  if (line.substr(i, kKey.size()) != kKey) {
    return std::nullopt;
  }
  i += kKey.size();
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  if (i >= line.size() || line[i] != '=') {
    return std::nullopt;
  }
  ++i;
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  if (i >= line.size() || line[i] != '"') {
    return std::nullopt;
  }
  ++i;
  bool relative = false;
  if (line.substr(i, 5) == "$HOME") {
    relative = true;
    i += 5;
  } else if (i >= line.size() || line[i] != '/') {
    return std::nullopt;
  }
  size_t close = line.rfind('"');
  if (close == std::string_view::npos || close < i) {
    return std::nullopt;
  }
  std::string value(line.substr(i, close - i));
  if (!value.empty() && value.back() == '/') {
    value.pop_back();
  }
  if (relative) {
    if (!home || home->empty()) {
      return std::nullopt;
    }
    // "$HOME/Downloads" and "$HOMEDownloads" both name a folder inside the home folder.
    while (!value.empty() && value.front() == '/') {
      value.erase(0, 1);
    }
    return value.empty() ? fs::path(*home) : fs::path(*home) / value;
  }
  if (value.empty()) {
    return std::nullopt;
  }
  return fs::path(value);
}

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

DownloadEnvironment current_download_environment() {
  DownloadEnvironment env;
  env.xdg_download_dir = getenv_string("XDG_DOWNLOAD_DIR");
  env.xdg_config_home = getenv_string("XDG_CONFIG_HOME");
  // The same home as every other per-user folder of the program.
  if (auto home = platform::user_folder(platform::UserFolder::Home)) {
    env.home = home->string();
  }
  return env;
}

std::optional<fs::path> user_download_dir(const DownloadEnvironment& env) {
  if (env.xdg_download_dir && !env.xdg_download_dir->empty() &&
      env.xdg_download_dir->front() == '/') {
    return fs::path(*env.xdg_download_dir);
  }
  fs::path config;
  if (env.xdg_config_home && !env.xdg_config_home->empty()) {
    config = *env.xdg_config_home;
  } else if (env.home && !env.home->empty()) {
    config = fs::path(*env.home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) {
    return std::nullopt;
  }
  std::optional<fs::path> found;
  std::string line;
  // A later line overrides an earlier one, as in GLib.
  while (std::getline(in, line)) {
    if (auto dir = parse_download_line(line, env.home)) {
      found = std::move(dir);
    }
  }
  return found;
}

fs::path download_folder(const DownloadEnvironment& env) {
  if (auto dir = user_download_dir(env)) {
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
