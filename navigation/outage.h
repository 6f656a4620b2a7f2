// When the service's page cannot be loaded: the program's own page in its place, in plain
// words, with a Retry button, and when it is tried again by itself. An outage (no network,
// a name that does not resolve, a refused connection, a proxy's 502, 503 or 504) is tried
// again after a delay that grows with each failure in a row, up to a minute; the page
// loads by itself as soon as the service answers. A secure connection that fails its checks
// is never tried again by itself and offers no way past it: the user is told the
// connection is not trusted.
//
// Threads: pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview.h"

namespace quenlo::navigation {

inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLongestRetry{60000};

// The wait before the next try after `failures` failures in a row (1 for the first):
// kFirstRetry, doubling with each failure, never more than kLongestRetry.
std::chrono::milliseconds retry_delay(int failures);

// The page shown for `failure`, naming the product `product_name`; its retry as above,
// none for an untrusted connection.
platform::FailurePage outage_page(const platform::LoadFailure& failure,
                                  std::string_view product_name);

// `text` with &, <, >, " and ' written as character references, for HTML text and
// attribute values.
std::string html_escape(std::string_view text);

}  // namespace quenlo::navigation
