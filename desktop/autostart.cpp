/*
 * Builds, reads, writes and removes one autostart file, with the file itself as the only record of
 * whether the feature is on. state() sorts what is there into on/off and ours/not ours, and
 * enable(), disable() and follow() ask it before they touch anything. Both writers get the full
 * text from entry(), so a write replaces all keys rather than editing some.
 */
#include "desktop/autostart.h"

#include <quenlo/build_config.h>

#include <system_error>
#include <utility>

#include "support/desktop_file.h"

namespace quenlo::desktop {

namespace {

namespace fs = std::filesystem;

// state() looks under this name only, so after a rename entries already written would still start
// the program but no longer be seen or removed.
constexpr char kEntryName[] = "com.quenlo.desktop.desktop";
// An autostart entry is a few hundred bytes; a larger file is not one the program wrote.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;

// A missing key is neither true nor false, so an entry with no switch-off key counts as on.
bool is_true(std::optional<std::string_view> value) { return value && *value == "true"; }
bool is_false(std::optional<std::string_view> value) { return value && *value == "false"; }

}  // namespace

Autostart::Autostart(fs::path config_home, fs::path program, std::string app_name, std::string icon)
    : m_config_home(std::move(config_home)),
      m_program(std::move(program)),
      m_app_name(std::move(app_name)),
      m_icon(std::move(icon)) {}

fs::path Autostart::path() const { return m_config_home / "autostart" / kEntryName; }

tl::expected<std::string, std::string> Autostart::entry() const {
  if (auto checked = desktop_file::check_path(m_config_home, "the config folder"); !checked) {
    return tl::unexpected(checked.error());
  }
  // The path is quoted here and %u is added afterwards, outside the quotes, so it stays a field
  // code: "/opt/Quenlo Apps/quenlo/quenlo" --hidden %u.
  auto exec = desktop_file::exec_value(m_program, {kHiddenSwitch});
  if (!exec) return tl::unexpected(exec.error());
  const std::string name = desktop_file::escape_string(m_app_name);
  // The program takes a link of its scheme as the launcher entry's does; the session
  // itself starts it with none.
  return desktop_file::entry_text({
      {"Type", "Application"},
      {"Name", name},
      {"Comment", "Start " + name + " in the background at login"},
      {"Icon", desktop_file::escape_string(m_icon)},
      {"Exec", *exec + " %u"},
      {"TryExec", desktop_file::escape_string(m_program.string())},
      {"Terminal", "false"},
      {"MimeType", "x-scheme-handler/" + std::string(build::kLinkScheme) + ";"},
      {"X-GNOME-Autostart-enabled", "true"},
      {kAutostartMarkKey, "true"},
  });
}

AutostartState Autostart::state() const {
  auto text = desktop_file::read_optional_file(path(), kMaxEntrySize);
  // The outer test is a failed read, the inner one an absent file, which leaves the place free for
  // enable().
  if (!text) return {.on = true, .ours = false};
  if (!*text) return {.on = false, .ours = true};
  const std::string_view entry = **text;
  AutostartState state;
  state.ours = is_true(desktop_file::main_group_value(entry, kAutostartMarkKey));
  state.on = !is_true(desktop_file::main_group_value(entry, "Hidden")) &&
             !is_false(desktop_file::main_group_value(entry, "X-GNOME-Autostart-enabled"));
  return state;
}

tl::expected<void, std::string> Autostart::enable() const {
  if (!state().ours) {
    return tl::unexpected(path().string() + " is not the program's own entry");
  }
  // Built before the write, so a program path that an entry cannot carry leaves the file as it
  // was.
  auto text = entry();
  if (!text) return tl::unexpected(text.error());
  auto written = desktop_file::write_if_changed(path(), *text, kMaxEntrySize);
  if (!written) return tl::unexpected(written.error());
  return {};
}

tl::expected<void, std::string> Autostart::disable() const {
  if (!state().ours) {
    return tl::unexpected(path().string() + " is not the program's own entry");
  }
  std::error_code ec;
  // Removing an absent file sets no error, so disabling twice succeeds.
  fs::remove(path(), ec);
  if (ec) return tl::unexpected("cannot remove " + path().string() + ": " + ec.message());
  return {};
}

tl::expected<bool, std::string> Autostart::follow() const {
  const AutostartState now = state();
  // Covers a file that vanished after state() read it: a start must not create an entry.
  auto exists = desktop_file::read_optional_file(path(), kMaxEntrySize);
  if (!now.ours || !now.on || !exists || !*exists) return false;
  auto text = entry();
  if (!text) return tl::unexpected(text.error());
  return desktop_file::write_if_changed(path(), *text, kMaxEntrySize);
}

}  // namespace quenlo::desktop
