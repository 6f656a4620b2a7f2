#include "platform/user_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/small_file.h"

namespace quenlo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> getenv_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// An absolute path from a variable; relative and empty values do not count.
std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') {
    return std::nullopt;
  }
  return fs::path(*value);
}

// Mode bits that let anyone but the owner in.
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Takes the group and other bits off one entry (not a symbolic link); false when it is
// not a folder or file this user may change.
bool restrict_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
    return false;
  }
  mode_t wanted = info.st_mode & 07777 & ~kOthers;
  if (S_ISDIR(info.st_mode)) {
    wanted |= S_IRWXU;
  }
  if (wanted == (info.st_mode & 07777)) {
    return true;
  }
  return ::chmod(path.c_str(), wanted) == 0;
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

// The file is a few hundred bytes; xdg-user-dirs writes a dozen short lines.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

// XDG_DOWNLOAD_DIR from user-dirs.dirs in `config`; a later line overrides an earlier one.
std::optional<fs::path> download_dir_from(const fs::path& config,
                                          const std::optional<fs::path>& home) {
  // The desktop's own small file; it may be a link (dotfile managers make one), but a
  // FIFO or device in its place must not hold the thread that asks.
  const auto text = support::read_small_file(config / "user-dirs.dirs", kMaxUserDirsBytes,
                                             {.links = support::Links::kFollow});
  if (!text) {
    return std::nullopt;
  }
  const std::optional<std::string> home_text =
      home ? std::optional<std::string>(home->string()) : std::nullopt;
  std::optional<fs::path> found;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto dir = parse_download_line(line, home_text)) {
      found = std::move(dir);
    }
  }
  return found;
}

}  // namespace

UserEnvironment UserEnvironment::current() {
  UserEnvironment env;
  env.home = getenv_string("HOME");
  env.xdg_data_home = getenv_string("XDG_DATA_HOME");
  env.xdg_config_home = getenv_string("XDG_CONFIG_HOME");
  env.xdg_cache_home = getenv_string("XDG_CACHE_HOME");
  env.xdg_download_dir = getenv_string("XDG_DOWNLOAD_DIR");
  env.tmpdir = getenv_string("TMPDIR");
  // The password database is asked only when HOME cannot be used.
  if (!absolute(env.home)) {
    env.passwd_home = home_from_passwd();
  }
  return env;
}

std::optional<fs::path> user_folder(UserFolder folder, const UserEnvironment& env) {
  std::optional<fs::path> home = absolute(env.home);
  if (!home) {
    home = absolute(env.passwd_home);
  }
  auto under_home = [&](const char* relative) -> std::optional<fs::path> {
    if (!home) {
      return std::nullopt;
    }
    return *home / relative;
  };
  switch (folder) {
    case UserFolder::Home:
      return home;
    case UserFolder::Data:
      if (auto xdg = absolute(env.xdg_data_home)) return xdg;
      return under_home(".local/share");
    case UserFolder::Config:
      if (auto xdg = absolute(env.xdg_config_home)) return xdg;
      return under_home(".config");
    case UserFolder::Cache:
      if (auto xdg = absolute(env.xdg_cache_home)) return xdg;
      return under_home(".cache");
    case UserFolder::Temp:
      if (env.tmpdir && !env.tmpdir->empty()) return fs::path(*env.tmpdir);
      return fs::path("/tmp");
    case UserFolder::Download: {
      if (auto xdg = absolute(env.xdg_download_dir)) return xdg;
      auto config = user_folder(UserFolder::Config, env);
      if (!config) return std::nullopt;
      return download_dir_from(*config, home);
    }
  }
  return std::nullopt;
}

Status make_private_folder(const fs::path& folder) {
  if (folder.empty()) {
    return fail("no folder given");
  }
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
      return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return fail("cannot read " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(folder.string() + " is not a folder");
  }
  if ((info.st_mode & 07777) != ((info.st_mode & 07777 & ~kOthers) | S_IRWXU) &&
      ::chmod(folder.c_str(), (info.st_mode & 07777 & ~kOthers) | S_IRWXU) != 0) {
    return fail("cannot make " + folder.string() + " private: " + std::strerror(errno));
  }
  // The folder's own mode already keeps everyone else out; what lies inside is put right
  // too, so that it stays private when copied or moved elsewhere.
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)restrict_entry(it->path());
  }
  return {};
}

Status make_private_file(const fs::path& file) {
  const int fd =
      ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    return fail("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  Status result;
  if (::fstat(fd, &info) != 0) {
    result = fail("cannot read " + file.string() + ": " + std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    result = fail(file.string() + " is not a file");
  } else if ((info.st_mode & kOthers) != 0 && ::fchmod(fd, info.st_mode & 07777 & ~kOthers) != 0) {
    result = fail("cannot make " + file.string() + " private: " + std::strerror(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace quenlo::platform
