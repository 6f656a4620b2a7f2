#include "update/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "platform/files.h"
#include "support/small_file.h"
#include "update/checker.h"
#include "update/manifest.h"
#include "update/tree.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

// Rust-like parent: nothing for an empty path or a root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (p.empty() || (p.has_root_path() && p == p.root_path())) return std::nullopt;
  return p.parent_path();
}

std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

constexpr std::string_view kSelf = "self";
constexpr std::string_view kPackageManager = "package-manager";

// The path components of a name, without empty and "." components.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A name with the bundle folder (its first component) dropped: the path below the bundle
// folder, "" for the bundle folder itself. Absolute names and names that climb with ".."
// are refused: the program's packages never hold them.
tl::expected<std::string, std::string> name_below_bundle(std::string_view name) {
  if (name.empty()) return tl::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return tl::unexpected("an absolute path: " + std::string(name));
  auto parts = components(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return tl::unexpected("a path that climbs out with \"..\": " + std::string(name));
  }
  if (parts.empty()) return std::string();
  return join(std::span(parts).subspan(1));
}

// Whether a symbolic link at `link` (a name below the bundle folder) with `target` stays
// below the bundle folder when read as text. Links through other links are checked on
// disk afterwards (links_stay_inside).
bool link_text_stays_inside(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto where = components(link);
  if (where.empty()) return false;
  where.pop_back();  // a link's target is read from the folder that holds it
  for (auto part : components(target)) {
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

// A platform key is two or more short words of letters, digits and "_" joined by "-".
bool is_platform_key(std::string_view key) {
  if (key.empty() || key.size() > 64 || key.front() == '-' || key.back() == '-') return false;
  if (key.find('-') == std::string_view::npos || key.find("--") != std::string_view::npos)
    return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Follows `name` (below the folder) the way the kernel resolves a path, link by
// link, without leaving the folder: true only when every step provably stays inside. A
// component that does not exist ends the walk on disk; the rest of the text is then
// followed as text, so a dangling link is kept only when its remaining path does not
// climb either. Any other error (no permission to look, a loop, a file used as a folder)
// proves nothing and counts as leaving.
bool resolves_inside(int folder_fd, std::string_view name) {
  constexpr int kMaxLinks = 40;      // the kernel's own limit
  std::vector<std::string> where;    // the resolved folders below the folder
  std::vector<std::string> pending;  // the components still to walk, last one first
  for (auto part : components(name)) pending.insert(pending.begin(), std::string(part));
  int links = 0;
  bool on_disk = true;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
      continue;
    }
    where.push_back(part);
    if (!on_disk) continue;
    std::string path;
    for (const auto& w : where) path += (path.empty() ? "" : "/") + w;
    struct stat st {};
    if (fstatat(folder_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      on_disk = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return false;
      std::array<char, 4096> target{};
      const ssize_t n = readlinkat(folder_fd, path.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] == '/') return false;
      where.pop_back();  // a link's target is read from the folder that holds it
      auto parts = components(std::string_view(target.data(), static_cast<size_t>(n)));
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
    } else if (!S_ISDIR(st.st_mode) && !pending.empty()) {
      return false;  // a file used as a folder
    }
  }
  return true;
}

}  // namespace

tl::expected<std::filesystem::path, UpdateFailure> macos_bundle_path(
    const std::filesystem::path& executable) {
  const char* kText = "Failed to determine updater package extract path.";
  auto dir = parent_of(without_trailing_separator(executable));
  if (!dir) return fail(FailureKind::kBundlePath, kText);
  if (dir->string().find("Contents/MacOS") == std::string::npos) return *dir;
  auto contents = parent_of(*dir);
  if (!contents) return fail(FailureKind::kBundlePath, kText);
  auto bundle = parent_of(*contents);
  if (!bundle) return fail(FailureKind::kBundlePath, kText);
  return *bundle;
}

tl::expected<std::filesystem::path, UpdateFailure> bundle_path_from_executable(
    const std::filesystem::path& executable) {
#if defined(__APPLE__)
  return macos_bundle_path(executable);
#else
  // The executable's folder, and only when its marker says it is this application's
  // bundle: a program copied into ~/bin or a build folder leaves that folder alone.
  auto dir = parent_of(without_trailing_separator(executable));
  if (!dir)
    return fail(FailureKind::kBundlePath, "Failed to determine updater package extract path.");
  auto marker = read_bundle_marker(*dir);
  if (!marker) return fail(FailureKind::kNoBundle, "not a Quenlo bundle: " + marker.error());
  return *dir;
#endif
}

std::string_view os_key() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
#error "no platform key for this operating system"
#endif
}

std::string_view arch_key() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no platform key for this processor"
#endif
}

std::string bundle_platform_key() { return std::string(os_key()) + "-" + std::string(arch_key()); }

tl::expected<BundleMarker, std::string> parse_bundle_marker(std::string_view text) {
  using Error = tl::unexpected<std::string>;
  auto json = parse_json_bounded(text, 8);
  if (!json) return Error("the marker is not JSON: " + json.error());
  if (!json->is_object()) return Error("the marker is not a JSON object");
  auto string_member = [&](const char* key) -> tl::expected<std::string, std::string> {
    auto it = json->find(key);
    if (it == json->end()) return Error(std::string("the marker has no \"") + key + "\"");
    if (!it->is_string()) return Error(std::string("the marker's \"") + key + "\" is not a string");
    return it->get<std::string>();
  };
  BundleMarker marker;
  auto id = string_member("id");
  if (!id) return Error(id.error());
  if (id->empty()) return Error("the marker's \"id\" is empty");
  marker.id = std::move(*id);

  auto version = string_member("version");
  if (!version) return Error(version.error());
  auto parsed = semver::parse(*version);
  if (!parsed) return Error("the marker's \"version\" is not a semantic version: " + *version);
  marker.version = std::move(*parsed);

  auto platform = string_member("platform");
  if (!platform) return Error(platform.error());
  if (!is_platform_key(*platform))
    return Error("the marker's \"platform\" is not a platform key: " + *platform);
  marker.platform = std::move(*platform);

  auto updates = string_member("updates");
  if (!updates) return Error(updates.error());
  if (*updates == kSelf) {
    marker.updates = UpdatedBy::kSelf;
  } else if (*updates == kPackageManager) {
    marker.updates = UpdatedBy::kPackageManager;
  } else {
    return Error("the marker's \"updates\" is neither \"self\" nor \"package-manager\": " +
                 *updates);
  }
  return marker;
}

std::string bundle_marker_text(const BundleMarker& marker) {
  nlohmann::ordered_json json = {
      {"id", marker.id},
      {"version", marker.version.to_string()},
      {"platform", marker.platform},
      {"updates", marker.updates == UpdatedBy::kSelf ? kSelf : kPackageManager},
  };
  return json.dump(2) + "\n";
}

namespace {

// The marker as `read` found it; `name` is how errors name it (`read`'s own messages
// name it already).
tl::expected<BundleMarker, std::string> parse_marker_file(
    const tl::expected<std::string, support::ReadError>& read, const std::string& name) {
  using Error = tl::unexpected<std::string>;
  if (!read) return Error(read.error().message);
  auto marker = parse_bundle_marker(*read);
  if (!marker) return Error(name + ": " + marker.error());
  if (marker->id != kApplicationId)
    return Error(name + " names another application: " + marker->id);
  return marker;
}

}  // namespace

// A FIFO, a device or a link in the marker's place is no marker and never blocks.
tl::expected<BundleMarker, std::string> read_bundle_marker(const fs::path& folder) {
  const fs::path path = folder / kBundleMarkerName;
  return parse_marker_file(support::read_small_file(path, kMaxBundleMarkerSize), path.string());
}

tl::expected<BundleMarker, std::string> read_bundle_marker_at(int folder_fd) {
  return parse_marker_file(
      support::read_small_file_at(folder_fd, kBundleMarkerName, kMaxBundleMarkerSize),
      kBundleMarkerName);
}

UpdatesStatus updates_status(const fs::path& executable, const EnvironmentLookup& getenv) {
  const auto set = [&](const char* name) {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  UpdatesStatus status;
  // 1. A sandboxed copy belongs to its store; its files are read-only anyway.
  if (set("FLATPAK_ID")) {
    status.reason = kFlatpakReason;
    return status;
  }
  if (set("SNAP")) {
    status.reason = kSnapReason;
    return status;
  }
  // 2. No bundle, no updates.
  auto bundle = bundle_path_from_executable(executable);
  if (!bundle) {
    status.reason = kNotABundleReason;
    return status;
  }
  // 3. Who updates this copy. The marker is read again: on macOS the path rule alone
  // gives the bundle.
  auto marker = read_bundle_marker(*bundle);
  if (marker && marker->updates == UpdatedBy::kPackageManager) {
    status.reason = kPackageManagerReason;
    return status;
  }
  // 4. A bundle that cannot be replaced. A file system whose state cannot be read is
  // left to the installation, which reports what goes wrong.
  struct statvfs fs_status {};
  if (statvfs(bundle->c_str(), &fs_status) == 0 && (fs_status.f_flag & ST_RDONLY) != 0) {
    status.reason = kReadOnlyReason;
    return status;
  }
  status.bundle = std::move(*bundle);
  return status;
}

tl::expected<fs::path, UpdateFailure> bundle_to_update(const UpdateSettings& settings,
                                                       const fs::path& executable) {
  if (settings.endpoints.empty()) {
    return fail(FailureKind::kNoEndpoints, "Updater does not have any endpoints set.");
  }
  // Without a bundle this program may replace, nothing is checked at all.
  auto status = updates_status(executable);
  if (!status.on()) return fail(FailureKind::kUpdatesOff, status.reason);
  return std::move(*status.bundle);
}

tl::expected<std::string, std::string> check_bundle_entry(const BundleEntry& entry,
                                                          std::string* hardlink_target) {
  using Error = tl::unexpected<std::string>;
  auto name = name_below_bundle(entry.name);
  if (!name) return Error(name.error());
  if (name->empty()) return std::string();  // the bundle folder itself
  switch (entry.type) {
    case EntryType::kFolder:
    case EntryType::kFile:
      break;
    case EntryType::kSymlink:
      if (!link_text_stays_inside(*name, entry.link)) {
        return Error("a symbolic link that leads out of the bundle: " + *name);
      }
      break;
    case EntryType::kHardlink: {
      auto target = name_below_bundle(entry.link);
      if (!target) return Error(target.error());
      if (target->empty()) {
        return Error("a hard link to something outside the bundle: " + *name);
      }
      if (hardlink_target != nullptr) *hardlink_target = std::move(*target);
      break;
    }
    case EntryType::kOther:
      return Error("a device file, FIFO or socket: " + *name);
  }
  return name;
}

bool passes_through_link(int folder_fd, std::string_view name) {
  auto parts = components(name);
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    struct stat st {};
    if (fstatat(folder_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return true;
  }
  return false;
}

tl::expected<void, std::string> links_stay_inside(int folder_fd) {
  return walk_tree(
      folder_fd, [folder_fd](const TreeEntry& entry) -> tl::expected<void, std::string> {
        if (!S_ISLNK(entry.status.st_mode)) return {};
        bool inside = false;
        const auto opened = platform::open_beneath(folder_fd, entry.path);
        if (opened) {
          close(*opened);
          inside = true;
        } else if (opened.error() == std::errc::no_such_file_or_directory ||
                   opened.error() == std::errc::function_not_supported) {
          // A dangling link, or a system that cannot resolve beneath a folder: walked step by
          // step instead, passing only when its text cannot climb out either.
          inside = resolves_inside(folder_fd, entry.path);
        }
        if (!inside) {
          return tl::unexpected("a symbolic link leads out of the bundle or cannot be followed: " +
                                entry.path);
        }
        return {};
      });
}

}  // namespace quenlo::update
