// The default-application launcher, started as a child (platform/subprocess.h): the URL
// travels as one argv entry, so no shell ever sees it.
#include "platform/launcher.h"

#include <chrono>
#include <string>

#include "platform/subprocess.h"

namespace quenlo::platform {

const Launcher& system_launcher() {
#if defined(__APPLE__)
  static const Launcher launcher{"/usr/bin/open", true, kDefaultPatience};
#else
  // xdg-open has no "--": it rejects every argument that begins with "-". URLs handed to
  // it come from the URL parser's serializer and so begin with a scheme letter; the
  // guard in open_with turns anything else into an error instead of a syntax failure.
  static const Launcher launcher{"/usr/bin/xdg-open", false, kDefaultPatience};
#endif
  return launcher;
}

Status open_with(const Launcher& launcher, std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    // argv would cut the URL at the NUL and the launcher would open a different one.
    return fail("refusing to pass a URL with a NUL byte to " + launcher.program);
  }
  if (!launcher.ends_options_with_dashes && !url.empty() && url.front() == '-') {
    return fail("refusing to pass a URL beginning with \"-\" to " + launcher.program +
                ", which would read it as an option");
  }

  // Nothing the launcher or the application it starts prints reaches our streams, and
  // none of our descriptors (sockets, the web view's pipes) leaks into the browser.
  ChildOptions options;
  options.argv.push_back(launcher.program);
  if (launcher.ends_options_with_dashes) options.argv.emplace_back("--");
  options.argv.emplace_back(url);
  auto child = start_child(options);
  if (!child) return tl::unexpected(child.error());
  auto ended = child->wait_until(std::chrono::steady_clock::now() + launcher.patience);
  if (!ended) {
    return fail("could not wait for " + launcher.program + ": " + ended.error().message);
  }
  if (!*ended) {
    // xdg-open without a desktop environment runs the handler itself and waits for it:
    // with the browser not yet running, it would hold the user interface until the
    // browser quits. A launcher still running by now has started the handler; a thread
    // of its own reaps it whenever it ends.
    child->detach();
    return {};
  }
  if ((*ended)->success()) return {};
  return fail((*ended)->describe(launcher.program));
}

Status open_external(std::string_view url) { return open_with(system_launcher(), url); }

}  // namespace quenlo::platform
