#include "navigation/policy.h"

#include <memory>
#include <optional>
#include <utility>

#include "navigation/app_link.h"
#include "navigation/outage.h"

namespace quenlo::navigation {

bool is_ours(const url::Url& url, const service::ServiceOrigin& service) {
  const std::string_view scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    return service.is_service_host(url);
  }
  // Mail and telephone addresses name no host: "mailto:x@service" is mail to someone,
  // not a page of the service. A crafted "mailto://service/" does parse with a host, and
  // is still a mail link, so the host is not consulted for these schemes at all.
  if (scheme == "mailto" || scheme == "tel") {
    return false;
  }
  return true;
}

std::string open_with_question(std::string_view application_name) {
  return "Open this link with " + std::string(application_name) + "?";
}

namespace {

// Whether a hand-over to the default application may go ahead now (see make_handlers).
// One per web view, on the main thread.
class HandOvers {
 public:
  void user_acted() { m_action = true; }
  void page_committed() {
    m_action = false;
    m_load_allowance = true;
  }
  // A new window: the engine's gesture and a user action of the program's own, both.
  bool new_window(bool user_gesture) {
    if (!user_gesture || !m_action) return false;
    m_action = false;
    return true;
  }
  // A navigation elsewhere: a user action the engine's gesture goes with, or else the
  // page load's one allowance. Script that runs on its own (a timer making frames) gets
  // nothing from the user's presses, typing in a field included.
  bool navigation(bool user_gesture) {
    if (user_gesture && m_action) {
      m_action = false;
      return true;
    }
    if (m_load_allowance) {
      m_load_allowance = false;
      return true;
    }
    return false;
  }

 private:
  bool m_action = false;
  // The first page has its allowance before its commit is reported.
  bool m_load_allowance = true;
};

bool is_web(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

platform::NavigationHandlers make_handlers(PolicyContext context) {
  // One shared copy: the handlers live exactly as long as each other.
  // Links of the program's own scheme never leave it: handed to the system, they would
  // come straight back to this program.
  if (!context.link_scheme.empty() && context.open_external) {
    context.open_external = [open = std::move(context.open_external),
                             scheme = context.link_scheme](const std::string& url) {
      if (!is_link_of(url, scheme)) open(url);
    };
  }
  auto shared = std::make_shared<const PolicyContext>(std::move(context));
  auto hand_overs = std::make_shared<HandOvers>();
  platform::NavigationHandlers handlers;

  handlers.on_navigation = [shared, hand_overs](std::string_view text, bool user_gesture) {
    // A link of the program's own scheme: the service page it names, in this window.
    if (is_link_of(text, shared->link_scheme)) {
      auto page = page_for_link(text, shared->link_scheme, shared->service);
      if (page && shared->load_in_main) {
        shared->load_in_main(page->href());
      } else if (!page) {
        count_refused_link();
      }
      return false;
    }
    auto parsed = url::parse(text);
    if (!parsed) {
      return true;
    }
    if (is_ours(*parsed, shared->service)) {
      return true;
    }
    if (hand_overs->navigation(user_gesture)) {
      shared->open_external(parsed->href());
    }
    return false;
  };

  handlers.on_user_action = [hand_overs] { hand_overs->user_acted(); };
  handlers.on_page_committed = [hand_overs] { hand_overs->page_committed(); };

  // A file: page in the main frame would run with the reach of a local file; whatever
  // asked for it, the page shown stays. Strings that do not parse are the engine's.
  handlers.on_main_frame_page = [](std::string_view text) {
    auto parsed = url::parse(text);
    return !parsed || parsed->scheme() != "file";
  };

  handlers.on_load_failed =
      [shared](const platform::LoadFailure& failure) -> std::optional<platform::FailurePage> {
    // Only the service's own pages failing is an outage. Anything else that could not
    // be loaded (the service's host on another port or scheme, a new-window request's
    // address) leaves the page the user was on, and nothing tries it again.
    auto parsed = url::parse(failure.url);
    if (!parsed || !shared->service.contains(*parsed)) {
      return std::nullopt;
    }
    return outage_page(failure, shared->product_name);
  };

  handlers.on_new_window = [shared, hand_overs](std::string_view text, bool user_gesture) {
    auto parsed = url::parse(text);
    if (!parsed) {
      return;
    }
    const std::string_view scheme = parsed->scheme();
    if (is_ours(*parsed, shared->service)) {
      // Only a web page of the service replaces the page shown. The main window loading
      // any other URL a page or frame names (data:, blob:, file:, about:blank) would
      // show content of the requester's choosing as if it were the service, with none
      // of the engine's refusals of such top-level loads; a pop-up opened blank to be
      // filled in later would turn the window white.
      if (is_web(scheme)) {
        shared->load_in_main(parsed->href());
      }
      return;
    }
    // Not ours: a web page elsewhere, a mail or a telephone link.
    if (hand_overs->new_window(user_gesture)) {
      shared->open_external(parsed->href());
    }
  };

  handlers.on_download_requested =
      [shared](std::string_view text, std::string_view suggested) -> std::optional<std::string> {
    if (!url::parse(text)) {
      return std::nullopt;
    }
    auto path = shared->reserve_download(suggested);
    // With no file to write to, the download cannot proceed; the page shows no error.
    if (!path) {
      return std::nullopt;
    }
    return path->string();
  };

  // One question at a time, shared by every call of this web view's handler.
  auto asking = std::make_shared<bool>(false);
  handlers.on_other_application = [shared, asking](std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || *asking || !shared->default_handler_name || !shared->ask ||
        is_link_of(text, shared->link_scheme)) {
      return;
    }
    std::optional<std::string> name = shared->default_handler_name(parsed->scheme());
    if (!name) {
      return;
    }
    *asking = true;
    std::string href = parsed->href();
    shared->ask(open_with_question(*name), href, [shared, asking, href](bool open) {
      *asking = false;
      if (open) {
        shared->open_external(href);
      }
    });
  };

  // The context menu's link items: the service's links stay, the rest open outside.
  handlers.stays_in_window = [shared](std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && is_ours(*parsed, shared->service);
  };
  handlers.open_in_browser = [shared](std::string_view text) {
    auto parsed = url::parse(text);
    if (parsed && !is_ours(*parsed, shared->service)) {
      shared->open_external(parsed->href());
    }
  };

  // The user is told nothing about finished or failed downloads.
  handlers.on_download_finished = [](std::string_view, std::string_view, bool) {};
  return handlers;
}

}  // namespace quenlo::navigation
