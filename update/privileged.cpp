#include "update/privileged.h"

#include <sys/syscall.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace quenlo::update {
namespace {

// The JavaScript for Automation program of the macOS script, four lines without a final
// line feed. It swaps argv[0] (the staging folder) with argv[1] (the bundle).
constexpr std::string_view kSwapJxa =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

#ifndef SYS_renameat2
#error "renameat2 is needed to swap the bundles atomically"
#endif

// The same swap for perl: renameat2(AT_FDCWD, $ARGV[0], AT_FDCWD, $ARGV[1],
// RENAME_EXCHANGE). The system call number is this machine's, taken from the C headers.
std::string swap_perl() {
  return "print syscall(" + std::to_string(SYS_renameat2) +
         ", -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? \"swapped\" : \"failed\"";
}

// The body shared by both forms: `swap_command` prints "swapped" or "failed".
std::string script_around(const std::string& swap_command, const std::string& a,
                          const std::string& b, const std::string& c) {
  return "case \"$(" + swap_command + " 2>/dev/null)\" in swapped) rm -rf " + b +
         ";; failed) mv -f " + a + " " + c + " && { mv -f " + b + " " + a + " || { mv -f " + c +
         " " + a + "; exit 1; }; } && rm -rf " + c + ";; *) exit 1;; esac";
}

}  // namespace

std::string quote_for_shell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    if (ch == '\'') {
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

// https://www.unicode.org/versions/latest/ (chapter 3, "U+FFFD Substitution of Maximal
// Subparts"): each maximal prefix of a valid sequence that breaks off becomes one U+FFFD.
std::string path_text_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
      const unsigned char b = byte(i + k);
      const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string privileged_install_script(std::string_view bundle, std::string_view staging,
                                      std::string_view backup) {
  const std::string a = quote_for_shell(path_text_lossy(bundle));
  const std::string b = quote_for_shell(path_text_lossy(staging));
  const std::string c = quote_for_shell(path_text_lossy(backup));
  const std::string j = quote_for_shell(kSwapJxa);
  return script_around("/usr/bin/osascript -l JavaScript -e " + j + " " + b + " " + a, a, b, c);
}

std::string applescript_for(std::string_view shell_command) {
  return "do shell script " + quote_for_applescript(shell_command) +
         " with administrator privileges";
}

std::string privileged_install_script_linux(std::string_view bundle, std::string_view staging,
                                            std::string_view backup) {
  const std::string a = quote_for_shell(bundle);
  const std::string b = quote_for_shell(staging);
  const std::string c = quote_for_shell(backup);
  // The staged tree belongs to the user who ran the update. Before it goes where that
  // user may not write, it takes the owner of the bundle it replaces: otherwise the user
  // could change the installed program later without an administrator, and, while the
  // staged folder is still theirs, swap something else in under it.
  // "--" ends perl's own switches, so a path can never be read as one.
  return "chown -R -h --reference=" + a + " -- " + b + " || exit 1; " +
         script_around("/usr/bin/perl -e " + quote_for_shell(swap_perl()) + " -- " + b + " " + a, a,
                       b, c);
}

std::string platform_install_script(std::string_view bundle, std::string_view staging,
                                    std::string_view backup) {
#if defined(__APPLE__)
  return applescript_for(privileged_install_script(bundle, staging, backup));
#else
  return privileged_install_script_linux(bundle, staging, backup);
#endif
}

tl::expected<void, std::string> run_privileged_on_main(const PostToMain& post,
                                                       platform::PrivilegedRunner& runner,
                                                       std::string script) {
  using Outcome = tl::expected<void, std::string>;
  // The one-shot channel. If the main loop drops the job without running it, the last
  // owner of the promise goes away and the waiting side sees a broken promise instead of
  // waiting forever.
  auto channel = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = channel->get_future();
  // The job must hold the only reference: this function keeps just the future.
  const bool posted =
      post([channel = std::move(channel), &runner, script = std::move(script)]() noexcept {
        Outcome result;
        try {
          auto status = runner.run_script(script);
          if (!status) result = tl::unexpected(status.error().message);
        } catch (const std::exception& e) {
          result = tl::unexpected(std::string("the install script could not be run: ") + e.what());
        }
        channel->set_value(std::move(result));
      });
  if (!posted)
    return tl::unexpected(std::string("cannot reach the main thread to run the install script"));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return tl::unexpected(
        std::string("the main thread dropped the install script without running it"));
  }
}

}  // namespace quenlo::update
