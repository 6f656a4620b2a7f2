#include "desktop/launcher_entry.h"

#include <quenlo/build_config.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/subprocess.h"
#include "platform/user_folders.h"
#include "support/atomic_file.h"
#include "support/desktop_file.h"

namespace quenlo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = build::kApplicationId;
// The icon folders a bundle carries, below share/icons/hicolor.
constexpr std::array kIconFolders{"16x16",   "24x24",   "32x32",   "48x48",   "64x64",
                                  "128x128", "256x256", "512x512", "scalable"};
// Desktop entries are a few hundred bytes and the largest icon some tens of kilobytes;
// a file beyond these is not one the release made.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;
constexpr std::uintmax_t kMaxIconSize = 4 * 1024 * 1024;

// The cache update-desktop-database keeps beside the entries: which entry handles which
// type. Some hundreds of bytes per entry; a larger file is read no further.
constexpr char kHandlerCache[] = "mimeinfo.cache";
constexpr std::uintmax_t kMaxCacheSize = 4 * 1024 * 1024;

bool handler_cache_names_entry(const fs::path& folder) {
  auto cache = desktop_file::read_optional_file(folder / kHandlerCache, kMaxCacheSize);
  if (!cache || !*cache) return false;
  const std::string key = "\nx-scheme-handler/" + std::string(build::kLinkScheme) + "=";
  const std::string text = "\n" + **cache;
  const size_t at = text.find(key);
  if (at == std::string::npos) return false;
  const size_t end = text.find('\n', at + 1);
  const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
  return line.find(kDesktopEntryName) != std::string::npos;
}

void refresh_handler_cache(const fs::path& folder) {
  platform::ChildOptions options;
  options.argv = {"update-desktop-database", "--quiet", folder.string()};
  options.search_path = true;
  (void)platform::run_child(options);
}

}  // namespace

tl::expected<std::string, std::string> desktop_entry_for_program(
    std::string_view entry, const fs::path& program, const std::optional<fs::path>& bundle_mark) {
  if (auto exec = desktop_file::exec_value(program); !exec) return tl::unexpected(exec.error());
  std::optional<std::string> mark;
  if (bundle_mark) {
    if (auto checked = desktop_file::check_path(*bundle_mark, "the bundle path"); !checked) {
      return tl::unexpected(checked.error());
    }
    mark = desktop_file::escape_string(bundle_mark->string());
  }
  return desktop_file::entry_for_program(entry, program, kBundleMarkKey, mark);
}

tl::expected<std::string, std::string> desktop_entry_for_bundle(std::string_view bundle_entry,
                                                                const fs::path& bundle) {
  if (auto checked = desktop_file::check_path(bundle, "the bundle path"); !checked) {
    return tl::unexpected(checked.error());
  }
  return desktop_entry_for_program(bundle_entry, bundle / "quenlo", bundle);
}

bool carries_bundle_mark(std::string_view entry) {
  return desktop_file::main_group_value(entry, kBundleMarkKey).has_value();
}

tl::expected<Registration, std::string> register_desktop_entry(const fs::path& bundle,
                                                               const fs::path& data_home) {
  const fs::path entry_path = data_home / "applications" / kDesktopEntryName;
  auto existing = desktop_file::read_optional_file(entry_path, kMaxEntrySize);
  if (!existing) {
    // Something that is not a plain small file sits where the entry goes: not ours.
    return Registration::kNotOurs;
  }
  if (*existing && !carries_bundle_mark(**existing)) {
    return Registration::kNotOurs;
  }

  auto source = desktop_file::read_optional_file(bundle / "share/applications" / kDesktopEntryName,
                                                 kMaxEntrySize);
  if (!source) return tl::unexpected(source.error());
  if (!*source) {
    return tl::unexpected("the bundle has no share/applications/" + std::string(kDesktopEntryName));
  }
  auto entry = desktop_entry_for_bundle(**source, bundle);
  if (!entry) return tl::unexpected(entry.error());

  bool wrote = false;
  const fs::path icons_from = bundle / "share/icons/hicolor";
  const fs::path icons_to = data_home / "icons/hicolor";
  for (const char* folder : kIconFolders) {
    const std::string file =
        std::string(kIconName) + (std::string_view(folder) == "scalable" ? ".svg" : ".png");
    auto icon = desktop_file::read_optional_file(icons_from / folder / "apps" / file, kMaxIconSize);
    if (!icon) return tl::unexpected(icon.error());
    if (!*icon) continue;  // a size this bundle does not carry
    auto synced =
        desktop_file::write_if_changed(icons_to / folder / "apps" / file, **icon, kMaxIconSize);
    if (!synced) return tl::unexpected(synced.error());
    wrote = wrote || *synced;
  }
  auto synced = desktop_file::write_if_changed(entry_path, *entry, kMaxEntrySize);
  if (!synced) return tl::unexpected(synced.error());
  wrote = wrote || *synced;
  // Launchers that read no entries themselves (xdg-open on a desktop it does not know)
  // find the handler of a scheme in the folder's cache. A cache that does not name the
  // entry is made again; without the tool, GLib's launchers still read the entry itself.
  if (*synced || !handler_cache_names_entry(entry_path.parent_path())) {
    refresh_handler_cache(entry_path.parent_path());
  }
  return wrote ? Registration::kWritten : Registration::kUnchanged;
}

fs::path user_data_home() {
  return platform::user_folder(platform::UserFolder::Data).value_or(fs::path());
}

}  // namespace quenlo::desktop
