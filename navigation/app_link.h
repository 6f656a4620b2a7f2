// The program's own links: "<scheme>:/path?query#fragment" (the scheme is a build
// setting, by default the application id) names the service page
// "https://<service host>/path?query#fragment". Such links reach the program from the
// desktop (a browser that finished a sign-in, a link in a mail) and from its own pages.
//
// A link gets a page only when it can name nothing else: the authority is empty ("//"
// followed by "/") or absent, and the page found is on the service by `is_ours`. Every
// other link is refused: an authority of any kind (a host, user information, a port),
// another scheme, a nested URL, control characters (also percent-encoded), text that is
// not UTF-8 (also once percent-decoded), backslashes, a path that would read as an
// authority once decoded ("%2F%2Fother.example"), and anything longer than kMaxLinkBytes.
//
// Threads: any thread; pure functions.
// Ownership: plain values in and out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "service/origin.h"
#include "support/url.h"

namespace quenlo::navigation {

// Sign-in callbacks carry a code and a state of some hundreds of bytes; a link many
// times that long is not one the service made.
inline constexpr size_t kMaxLinkBytes = 8 * 1024;

enum class LinkRefusal {
  kTooLong,
  kNotUtf8,
  kControlCharacter,
  kOtherScheme,
  kAuthority,        // a host, user information or a port after "//"
  kNotAPath,         // what follows the scheme is no absolute path ("scheme:https://...")
  kHiddenAuthority,  // backslashes, or "//" once percent-decoded
  kNotOurs,          // the page found does not parse or is not the service's
};

// The links refused in this run, wherever they came from (the desktop, the program's
// own pages): About shows the count. Any thread.
void count_refused_link();
int refused_links();
// "Links refused: N"; empty while none was.
std::string refused_links_line();

// The link as another process of the program hands it to the running one over the
// session bus, whose strings must be UTF-8: a link beyond kMaxLinkBytes cut just past it,
// and one with control bytes or broken UTF-8 percent-encoded (those bytes and its "%"
// signs). page_for_link judges the result as it would the link itself.
std::string forwardable_link(std::string_view link);

// True when `text` begins with `scheme` (ASCII case aside) and ":": a link of that scheme,
// to be judged by page_for_link and never handed to another program.
bool is_link_of(std::string_view text, std::string_view scheme);

// The service page a link of `scheme` names, as described above.
[[nodiscard]] tl::expected<url::Url, LinkRefusal> page_for_link(
    std::string_view link, std::string_view scheme, const service::ServiceOrigin& service);

}  // namespace quenlo::navigation
