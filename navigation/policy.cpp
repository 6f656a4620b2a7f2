#include "navigation/policy.h"

#include <memory>
#include <optional>
#include <utility>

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

platform::NavigationHandlers make_handlers(PolicyContext context) {
  // One shared copy: the three handlers live exactly as long as each other.
  auto shared = std::make_shared<const PolicyContext>(std::move(context));
  platform::NavigationHandlers handlers;

  handlers.on_navigation = [shared](std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) {
      return true;
    }
    if (is_ours(*parsed, shared->service)) {
      return true;
    }
    shared->open_external(parsed->href());
    return false;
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

  handlers.on_new_window = [shared](std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) {
      return;
    }
    if (is_ours(*parsed, shared->service)) {
      shared->load_in_main(parsed->href());
    } else {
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
    if (!parsed || *asking || !shared->default_handler_name || !shared->ask) {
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
