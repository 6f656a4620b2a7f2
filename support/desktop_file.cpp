/*
 * Builds and rewrites desktop entry text in memory, and loads or replaces the files that hold it.
 * A program path and its arguments pass through two layers in a fixed order: each part is quoted
 * on its own, then the joined line is escaped as a string value. Rewriting and lookup share one
 * line walk, in which a header line switches a flag telling whether the current line belongs to
 * the main group. Failures come back as text in the expected result.
 */
#include "support/desktop_file.h"

#include <system_error>

#include "support/atomic_file.h"
#include "support/small_file.h"
#include "support/utf8.h"

namespace quenlo::desktop_file {

namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";
// The program that starts a program whose path holds a '%' (see exec_value).
constexpr std::string_view kEnv = "/usr/bin/env";

// One argument of an Exec value, before the string escapes: quoted when it holds a
// reserved character, with '"', '`', '$' and '\' escaped inside the quotes; '%' doubled
// so that it is not read as a field code.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  const bool quote =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  // An empty argument is quoted too, because without the quotes it would vanish between two spaces
  // of the joined line.
  if (quote) quoted += '"';
  for (char c : argument) {
    // All four of these characters are in kReserved, so an argument holding one is always quoted
    // and the backslash never lands outside quotes. '%' is not in that set: 50% becomes 50%% with
    // no quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  return quoted;
}

// " %u" or " %U" when the Exec value `exec` hands its program a URL, else "".
std::string url_field_code(std::string_view exec) {
  for (std::string_view code : {" %u", " %U"}) {
    const size_t at = exec.find(code);
    // The code must end the value or be followed by a space. In "q %ux" the character after " %u"
    // is 'x', so nothing is kept from it.
    if (at != std::string_view::npos &&
        (at + code.size() == exec.size() || exec[at + code.size()] == ' ')) {
      return std::string(code);
    }
  }
  return {};
}

bool has_control_character(std::string_view text) {
  // The bytes are read as unsigned: with a signed char, each byte of a multi-byte UTF-8 character
  // would be negative and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string escape_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

tl::expected<void, std::string> check_path(const std::filesystem::path& path,
                                           std::string_view what) {
  const std::string text = path.string();
  if (!path.is_absolute()) {
    return tl::unexpected(std::string(what) + " " + text + " is not absolute");
  }
  if (!utf8::is_valid(text)) {
    return tl::unexpected(std::string(what) + " is not valid UTF-8");
  }
  if (has_control_character(text)) {
    return tl::unexpected(std::string(what) + " holds a control character");
  }
  return {};
}

tl::expected<std::string, std::string> exec_value(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments) {
  // The checks come before any quoting, since neither quoting nor escape_string does anything
  // about a line break, which would end the Exec line early.
  if (auto checked = check_path(program, "the program path"); !checked) {
    return tl::unexpected(checked.error());
  }
  for (const auto& argument : arguments) {
    if (!utf8::is_valid(argument) || has_control_character(argument)) {
      return tl::unexpected("the argument " + argument + " cannot be written into an entry");
    }
  }
  std::vector<std::string> parts;
  const std::string path = program.string();
  if (path.find('%') == std::string::npos) {
    parts.push_back(exec_argument(path));
  } else {
    parts.push_back(std::string(kEnv));
    parts.push_back("-C");
    parts.push_back(exec_argument(program.parent_path().string()));
    parts.push_back(exec_argument("./" + program.filename().string()));
  }
  for (const auto& argument : arguments) parts.push_back(exec_argument(argument));
  std::string value;
  for (const auto& part : parts) {
    if (!value.empty()) value += ' ';
    value += part;
  }
  // The string escape runs last, over the quoting's own backslashes as well. The argument a$b is
  // first quoted as "a\$b" and leaves here as "a\\$b"; a reader undoes the two layers in the
  // opposite order.
  return escape_string(value);
}

std::string entry_text(const std::vector<KeyValue>& keys) {
  std::string text = std::string(kMainGroup) + "\n";
  for (const auto& [key, value] : keys) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

tl::expected<std::string, std::string> entry_for_program(
    std::string_view entry, const std::filesystem::path& program, std::string_view mark_key,
    const std::optional<std::string>& mark_value) {
  auto exec = exec_value(program);
  if (!exec) return tl::unexpected(exec.error());
  std::string out;
  bool in_main = false;
  bool seen_main = false;
  for (std::string_view line : split_lines(entry)) {
    if (!line.empty() && line.front() == '[') {
      in_main = line == kMainGroup;
      out += line;
      out += '\n';
      // Only the first main group header gets the mark. A repeated header still sets in_main, so
      // the keys below it are edited too, but no second mark is written.
      if (in_main && !seen_main) {
        seen_main = true;
        if (mark_value) out += std::string(mark_key) + "=" + *mark_value + "\n";
      }
      continue;
    }
    const std::string_view key = key_of(line);
    // An empty mark_key must be ruled out first: key_of gives "" for comments and blank lines, and
    // these would all be dropped as marks.
    if (in_main && !mark_key.empty() && key == mark_key) continue;
    if (in_main && key == "Exec") {
      // The program is replaced; the URL it is handed stays (a link of the program's
      // scheme arrives as its argument).
      out += "Exec=" + *exec + url_field_code(value_of(line)) + "\n";
    } else if (in_main && key == "TryExec") {
      // TryExec is a plain path and not a command line, so it gets the string escape but neither
      // quotes nor a doubled '%'.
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

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A line break at the very end adds no empty line: "a\n\nb\n" gives "a", "" and "b". Callers
    // that write the lines back with '\n' therefore end the text with exactly one break after the
    // last line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::string_view key_of(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '[') return {};
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return key;
}

std::string_view value_of(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

std::optional<std::string_view> main_group_value(std::string_view entry, std::string_view key) {
  // A key given twice has its last value, as GLib's key-file reader gives it.
  std::optional<std::string_view> found;
  // Starts false, so keys above the first header are never found. The result is a view into
  // `entry` and lives no longer than that text.
  bool in_main = false;
  for (std::string_view line : split_lines(entry)) {
    if (!line.empty() && line.front() == '[') {
      in_main = line == kMainGroup;
    } else if (in_main && key_of(line) == key) {
      found = value_of(line);
    }
  }
  return found;
}

tl::expected<std::optional<std::string>, std::string> read_optional_file(
    const std::filesystem::path& path, std::uintmax_t limit) {
  // Only a missing file becomes an empty optional; other read errors keep their message, so
  // callers can tell "none" from "unreadable".
  auto read = support::read_small_file(path, static_cast<size_t>(limit));
  if (read) return std::move(*read);
  if (read.error().kind == support::ReadErrorKind::kMissing) return std::nullopt;
  return tl::unexpected(read.error().message);
}

tl::expected<bool, std::string> write_if_changed(const std::filesystem::path& path,
                                                 const std::string& wanted, std::uintmax_t limit) {
  auto current = read_optional_file(path, limit);
  // The three tests mean: the read worked, the file exists, its bytes are equal. A failed read,
  // such as a file above `limit`, does not stop here but goes on to the write.
  if (current && *current && **current == wanted) return false;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The error code is tested and not the return value, because create_directories also returns
  // false when the folder is already there.
  if (ec) {
    return tl::unexpected("cannot make " + path.parent_path().string() + ": " + ec.message());
  }
  if (auto written = support::write_file_atomically(path, wanted); !written) {
    return tl::unexpected(written.error().message);
  }
  return true;
}

}  // namespace quenlo::desktop_file
