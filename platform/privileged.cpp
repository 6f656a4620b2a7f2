/*
 * Builds the text of administrator commands and runs nothing itself. swap_command makes its paths
 * and the JavaScript program into single shell words and joins them into one command line.
 * applescript_for then wraps such a line in a string literal, so quoting for the shell comes first
 * and quoting for AppleScript second.
 */
#include "platform/privileged.h"

#include "support/utf8.h"

namespace quenlo::platform {
namespace {

// The JavaScript for Automation program of the macOS swap, four lines without a final
// line feed. It swaps argv[0] (the staging folder) with argv[1] (the bundle).
constexpr std::string_view kSwapJxa =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

std::string quoted_path(const std::filesystem::path& path) {
  return quote_for_shell(utf8::make_valid(path.native()));
}

}  // namespace

std::string quote_for_shell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and a new string opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string quote_for_applescript(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  // Backslashes come first. Doubled after the quotes were escaped, the backslash in front of a
  // quote would be doubled too, and the quote would end the literal.
  for (char ch : text) {
    if (ch == '\\') doubled += '\\';
    doubled += ch;
  }
  std::string out;
  out.reserve(doubled.size() + 2);
  out += '"';
  for (char ch : doubled) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string applescript_for(std::string_view shell_command) {
  return "do shell script " + quote_for_applescript(shell_command) +
         " with administrator privileges";
}

std::string swap_command(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                         const std::filesystem::path& backup) {
  const std::string a = quoted_path(bundle);
  const std::string b = quoted_path(staging);
  const std::string c = quoted_path(backup);
  const std::string swap =
      "/usr/bin/osascript -l JavaScript -e " + quote_for_shell(kSwapJxa) + " " + b + " " + a;
  // The printed word decides, not the exit status of osascript; any other output changes nothing
  // and exits with 1. After "swapped", staging holds the old bundle and is removed. In the
  // fallback, the backup is removed only once the new bundle is in place.
  return "case \"$(" + swap + " 2>/dev/null)\" in swapped) rm -rf " + b + ";; failed) mv -f " + a +
         " " + c + " && { mv -f " + b + " " + a + " || { mv -f " + c + " " + a +
         "; exit 1; }; } && rm -rf " + c + ";; *) exit 1;; esac";
}

}  // namespace quenlo::platform
