// The desktop-entry file format as the program writes its own entries (the per-user
// launcher entry of a bundle, the per-user autostart entry, the Debian package's entry):
// the escapes of a string value, the quoting of the Exec key, the paths an entry can
// carry, the text of an entry made from its keys and of one whose program is replaced,
// reading lines and keys back, and reading and replacing the small files that hold them.
// Desktop Entry Specification 1.5:
// https://specifications.freedesktop.org/desktop-entry-spec/latest/
//
// The Exec value is written for the way launchers actually read it, measured with GLib
// 2.74 (GDesktopAppInfo, what GNOME and every GLib-based launcher use): a program path
// with a space, a quote, "$", a backtick or a backslash starts that exact file once quoted
// and escaped as the format asks. A "%" cannot be in the program's own path: the format
// writes it "%%", and GLib looks for the file under that unexpanded name before it
// launches anything and, not finding it, drops the whole entry. Such a program is started
// through /usr/bin/env instead, from the program's own folder (see exec_value).
//
// Threads: any thread. The functions keep no state; the file functions follow
// support/atomic_file.h.
// Ownership: plain values in and out; split_lines returns views into its argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::desktop_file {

// A value of type string: a backslash is written as two. Line breaks and other control
// characters are the caller's to keep out (check_path refuses them).
std::string escape_string(std::string_view value);

// A path an entry can carry: absolute, valid UTF-8, no control characters. The error
// begins with `what` ("the program path is not absolute").
[[nodiscard]] tl::expected<void, std::string> check_path(const std::filesystem::path& path,
                                                         std::string_view what);

// The Exec value (already escaped as a string value) that starts `program` with
// `arguments`. Each part is quoted when it holds a character the format reserves, with
// '"', '`', '$' and '\' escaped inside the quotes, and '%' written "%%". When the
// program's path holds a '%', the value is `/usr/bin/env -C <folder> ./<name> ...`:
// env changes into the program's folder and starts it from there, so that the path GLib
// checks is /usr/bin/env's (a '=' in the path, which env would take for a variable, is
// harmless in that form). Fails for a program path check_path refuses and for an
// argument with a control character.
[[nodiscard]] tl::expected<std::string, std::string> exec_value(
    const std::filesystem::path& program, const std::vector<std::string>& arguments = {});

// One "Key=value" line of an entry, the value as written (already escaped).
struct KeyValue {
  std::string key;
  std::string value;
};

// An entry of one group, [Desktop Entry], holding `keys` in their order.
std::string entry_text(const std::vector<KeyValue>& keys);

// `entry` made to start `program`: in the main group, Exec names it (a URL field code, " %u"
// or " %U", that the Exec value handed its program stays) and TryExec is its path. Every
// line of the key `mark_key` in the main group is dropped, and when `mark_value` is given
// (already escaped), "<mark_key>=<mark_value>" becomes the main group's first key.
// Everything else, other groups included, stays as it was. Fails for a program path
// exec_value refuses and for a text without a main group.
[[nodiscard]] tl::expected<std::string, std::string> entry_for_program(
    std::string_view entry, const std::filesystem::path& program, std::string_view mark_key = {},
    const std::optional<std::string>& mark_value = std::nullopt);

// The text's lines, without their line breaks (a final "\r" is removed too).
std::vector<std::string_view> split_lines(std::string_view text);

// The key of a "Key=value" line ("" for comments, group headers and blank lines), with
// the spaces the format allows before "=" removed.
std::string_view key_of(std::string_view line);

// The value of a "Key=value" line as written (escapes kept), spaces after "=" removed.
std::string_view value_of(std::string_view line);

// The value of `key` in the main group ([Desktop Entry]), as written (the last one when
// the key is there twice); nothing when the group or the key is absent.
std::optional<std::string_view> main_group_value(std::string_view entry, std::string_view key);

// The bytes of the file at `path`; nothing when there is none; an error when something
// that is not a regular file is there (a symbolic link, a FIFO, a device: none is read),
// or the file cannot be read, or it is larger than `limit` bytes.
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> read_optional_file(
    const std::filesystem::path& path, std::uintmax_t limit);

// Makes the file at `path` hold `wanted`: nothing is written when it already does (true
// means it was written). Missing folders are made; the file is replaced through the
// atomic writer. `limit` is the largest file read for the comparison.
[[nodiscard]] tl::expected<bool, std::string> write_if_changed(const std::filesystem::path& path,
                                                               const std::string& wanted,
                                                               std::uintmax_t limit);

}  // namespace quenlo::desktop_file
