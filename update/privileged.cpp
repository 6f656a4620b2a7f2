#include "update/privileged.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "support/utf8.h"

namespace quenlo::update {
namespace {

using platform::quote_for_shell;

// The JavaScript for Automation program of the macOS script, four lines without a final
// line feed. It swaps argv[0] (the staging folder) with argv[1] (the bundle).
constexpr std::string_view kSwapJxa =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

// The body around `swap_command`, which prints "swapped" or "failed".
std::string script_around(const std::string& swap_command, const std::string& a,
                          const std::string& b, const std::string& c) {
  return "case \"$(" + swap_command + " 2>/dev/null)\" in swapped) rm -rf " + b +
         ";; failed) mv -f " + a + " " + c + " && { mv -f " + b + " " + a + " || { mv -f " + c +
         " " + a + "; exit 1; }; } && rm -rf " + c + ";; *) exit 1;; esac";
}

}  // namespace

std::string path_text_lossy(std::string_view bytes) { return utf8::make_valid(bytes); }

std::string privileged_install_script(std::string_view bundle, std::string_view staging,
                                      std::string_view backup) {
  const std::string a = quote_for_shell(path_text_lossy(bundle));
  const std::string b = quote_for_shell(path_text_lossy(staging));
  const std::string c = quote_for_shell(path_text_lossy(backup));
  const std::string j = quote_for_shell(kSwapJxa);
  return script_around("/usr/bin/osascript -l JavaScript -e " + j + " " + b + " " + a, a, b, c);
}

tl::expected<void, std::string> run_privileged_on_main(const PostToMain& post,
                                                       platform::PrivilegedRunner& runner,
                                                       std::filesystem::path program,
                                                       std::vector<std::string> arguments) {
  using Outcome = tl::expected<void, std::string>;
  // The one-shot channel. If the main loop drops the job without running it, the last
  // owner of the promise goes away and the waiting side sees a broken promise instead of
  // waiting forever.
  auto channel = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = channel->get_future();
  // The job must hold the only reference: this function keeps just the future.
  const bool posted = post([channel = std::move(channel), &runner, program = std::move(program),
                            arguments = std::move(arguments)]() noexcept {
    Outcome result;
    try {
      auto status = runner.run_as_admin(program, arguments);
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
