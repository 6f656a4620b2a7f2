/*
 * Installs a bundle's desktop entry and icons below a user's data folder and refreshes them when
 * their content differs. register_desktop_entry first reads the entry already there and gives up
 * unless it is absent or carries the bundle mark. It then rewrites the bundle's own entry so that
 * it starts the program inside that bundle, and copies the icons, then the entry, through
 * sync_file, which leaves equal files alone. No state is kept between calls: the mark inside the
 * installed entry is what a later run recognises.
 */
#include "update/desktop_entry.h"

#include <quenlo/build_config.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/user_folders.h"
#include "support/atomic_file.h"
#include "support/utf8.h"

namespace quenlo::update {

namespace fs = std::filesystem;

namespace {

constexpr char kMainGroup[] = "[Desktop Entry]";
constexpr const char* kIconName = build::kApplicationId;
// The icon folders a bundle carries, below share/icons/hicolor.
constexpr std::array kIconFolders{"16x16",   "24x24",   "32x32",   "48x48",   "64x64",
                                  "128x128", "256x256", "512x512", "scalable"};
// Desktop entries are a few hundred bytes and the largest icon some tens of kilobytes;
// a file beyond these is not one the release made.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;
constexpr std::uintmax_t kMaxIconSize = 4 * 1024 * 1024;

// The file's bytes, nothing when it does not exist, an error when it cannot be read or
// is larger than `limit`.
tl::expected<std::optional<std::string>, std::string> read_optional(const fs::path& path,
                                                                    std::uintmax_t limit) {
  // fs::status follows symbolic links, so a link to a regular file is read as that file and a
  // dangling link counts as absent.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return tl::unexpected("cannot read " + path.string() + ": " + ec.message());
    }
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) {
    return tl::unexpected(path.string() + " is not a regular file");
  }
  const auto size = fs::file_size(path, ec);
  // The size is checked before the buffer is allocated, so `limit` also bounds the memory used.
  if (ec || size > limit) {
    return tl::unexpected("cannot read " + path.string() +
                          (ec ? ": " + ec.message() : ": too large"));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  // The read must give exactly `size` bytes and then end, so a file that shrank or grew since
  // file_size is an error, not a cut copy. An empty file passes and yields an empty string, which
  // callers can tell from a missing file.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    return tl::unexpected("cannot read " + path.string());
  }
  return bytes;
}

// Escapes for a value of type string: a backslash is written as two.
std::string escape_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of an Exec value: quoted when it holds a reserved character, with ", `,
// $ and \ escaped inside the quotes; "%" doubled so it is not read as a field code. The
// result is then escaped as a string value.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  const bool quote = argument.find_first_of(kReserved) != std::string_view::npos;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  // Two layers of escaping apply, so the order matters: /opt/a$b/quenlo is first quoted as
  // "/opt/a\$b/quenlo" and then stored as "/opt/a\\$b/quenlo". A path whose only special character
  // is "%" gets no quotes: /opt/50%/quenlo becomes /opt/50%%/quenlo.
  return escape_string(quoted);
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b". A "\r" stays on its line for the caller to strip.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The key of a "Key=value" line ("" for comments, groups and blank lines), with the
// spaces the format allows around "=" removed.
std::string_view key_of(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '[') return {};
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return key;
}

// True when the file was written, false when it already held `wanted`. A target that cannot be
// read or exceeds `limit` is treated as different, so a write is attempted.
tl::expected<bool, std::string> sync_file(const fs::path& target, const std::string& wanted,
                                          std::uintmax_t limit) {
  auto current = read_optional(target, limit);
  if (current && *current && **current == wanted) return false;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return tl::unexpected("cannot make " + target.parent_path().string() + ": " + ec.message());
  }
  if (auto written = support::write_file_atomically(target, wanted); !written) {
    return tl::unexpected(written.error().message);
  }
  return true;
}

}  // namespace

namespace {

// A path a desktop entry can carry: absolute, valid UTF-8, no control characters.
tl::expected<void, std::string> check_path(const fs::path& path, const char* what) {
  const std::string text = path.string();
  if (!path.is_absolute()) {
    return tl::unexpected(std::string(what) + " " + text + " is not absolute");
  }
  if (!utf8::is_valid(text)) {
    return tl::unexpected(std::string(what) + " is not valid UTF-8");
  }
  // A newline in the path would end its line and let the rest be read as another key. The bytes
  // are taken as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return tl::unexpected(std::string(what) + " holds a control character");
    }
  }
  return {};
}

}  // namespace

// Copies the entry line by line, replacing the values of Exec and TryExec in the main group; other
// groups keep theirs. Neither key is added when the entry lacks it. Without `bundle_mark` the
// result carries no mark, even if the input did.
tl::expected<std::string, std::string> desktop_entry_for_program(
    std::string_view entry, const fs::path& program, const std::optional<fs::path>& bundle_mark) {
  if (auto checked = check_path(program, "the program path"); !checked) {
    return tl::unexpected(checked.error());
  }
  if (bundle_mark) {
    if (auto checked = check_path(*bundle_mark, "the bundle path"); !checked) {
      return tl::unexpected(checked.error());
    }
  }
  std::string out;
  bool in_main = false;
  bool seen_main = false;
  for (std::string_view line : split_lines(entry)) {
    // Each line is written back with a bare "\n", so CRLF input comes out with LF endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_main = line == kMainGroup;
      out += line;
      out += '\n';
      // The mark goes in once, right below the first main header, even if that header is repeated.
      if (in_main && !seen_main) {
        seen_main = true;
        if (bundle_mark) {
          out += std::string(kBundleMarkKey) + "=" + escape_string(bundle_mark->string()) + "\n";
        }
      }
      continue;
    }
    const std::string_view key = key_of(line);
    // An older mark is dropped, so the output holds at most the one written under the header.
    if (in_main && key == kBundleMarkKey) continue;
    if (in_main && key == "Exec") {
      out += "Exec=" + exec_argument(program.string()) + "\n";
    } else if (in_main && key == "TryExec") {
      // TryExec is a plain string, not a command line, so it takes the string escaping but no
      // quotes or doubled "%".
      out += "TryExec=" + escape_string(program.string()) + "\n";
    } else {
      out += line;
      out += '\n';
    }
  }
  if (!seen_main) {
    return tl::unexpected(std::string("the desktop entry has no [Desktop Entry] group"));
  }
  return out;
}

tl::expected<std::string, std::string> desktop_entry_for_bundle(std::string_view bundle_entry,
                                                                const fs::path& bundle) {
  // Checked here first so that a bad path is reported as the bundle's, not as the program path
  // derived from it.
  if (auto checked = check_path(bundle, "the bundle path"); !checked) {
    return tl::unexpected(checked.error());
  }
  return desktop_entry_for_program(bundle_entry, bundle / "quenlo", bundle);
}

// Only the key's presence in the main group counts, not its value, so an entry written for a
// bundle at another path is still recognised and can be updated.
bool carries_bundle_mark(std::string_view entry) {
  bool in_main = false;
  for (std::string_view line : split_lines(entry)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_main = line == kMainGroup;
    } else if (in_main && key_of(line) == kBundleMarkKey) {
      return true;
    }
  }
  return false;
}

tl::expected<Registration, std::string> register_desktop_entry(const fs::path& bundle,
                                                               const fs::path& data_home) {
  const fs::path entry_path = data_home / "applications" / kDesktopEntryName;
  auto existing = read_optional(entry_path, kMaxEntrySize);
  if (!existing) {
    // Something that is not a plain small file sits where the entry goes: not ours.
    return Registration::kNotOurs;
  }
  // This comes before any write, so an entry without the mark leaves the icons untouched too.
  if (*existing && !carries_bundle_mark(**existing)) {
    return Registration::kNotOurs;
  }

  auto source = read_optional(bundle / "share/applications" / kDesktopEntryName, kMaxEntrySize);
  if (!source) return tl::unexpected(source.error());
  if (!*source) {
    return tl::unexpected("the bundle has no share/applications/" + std::string(kDesktopEntryName));
  }
  auto entry = desktop_entry_for_bundle(**source, bundle);
  if (!entry) return tl::unexpected(entry.error());

  bool wrote = false;
  const fs::path icons_from = bundle / "share/icons/hicolor";
  const fs::path icons_to = data_home / "icons/hicolor";
  // Icons go first and the entry last: a failure here returns before the entry is touched, though
  // icons already copied stay. Icons in the data folder that this bundle lacks are not removed.
  for (const char* folder : kIconFolders) {
    const std::string file =
        std::string(kIconName) + (std::string_view(folder) == "scalable" ? ".svg" : ".png");
    auto icon = read_optional(icons_from / folder / "apps" / file, kMaxIconSize);
    if (!icon) return tl::unexpected(icon.error());
    if (!*icon) continue;  // a size this bundle does not carry
    auto synced = sync_file(icons_to / folder / "apps" / file, **icon, kMaxIconSize);
    if (!synced) return tl::unexpected(synced.error());
    wrote = wrote || *synced;
  }
  auto synced = sync_file(entry_path, *entry, kMaxEntrySize);
  if (!synced) return tl::unexpected(synced.error());
  wrote = wrote || *synced;
  return wrote ? Registration::kWritten : Registration::kUnchanged;
}

// Empty when the platform names no data folder. Rule that out before registering, since paths
// built on an empty one are relative to the current directory.
fs::path user_data_home() {
  return platform::user_folder(platform::UserFolder::Data).value_or(fs::path());
}

}  // namespace quenlo::update
