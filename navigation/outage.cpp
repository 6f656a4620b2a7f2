/*
 * Turns a load failure into a complete HTML page and, for outages, a delay before the next try.
 * The kind of failure picks the wording and decides whether there is a delay at all; the attempt
 * count sets its length. Wording is put together as plain text and escaped only when it is
 * inserted into the markup.
 */
#include "navigation/outage.h"

#include <algorithm>

namespace quenlo::navigation {

using platform::LoadFailureKind;

// Seven failures double 1 s six times to 64 s, which the final min brings down to 60 s. The loop
// stops once the cap is reached, so a huge count neither overflows nor takes longer. Zero and
// negative counts skip the loop and give the first delay.
std::chrono::milliseconds retry_delay(int failures) {
  std::chrono::milliseconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i) {
    delay *= 2;
  }
  return std::min(delay, kLongestRetry);
}

// Works in one pass over the input, so the "&" of a reference just written is not escaped again.
// Bytes of multi-byte UTF-8 characters match no case and are copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Plain text, not HTML: outage_page escapes each field, so markup put in here would show up
// literally.
struct Words {
  std::string heading;
  std::string explanation;
  std::string next;  // what happens now
};

Words words_for(const platform::LoadFailure& failure, const std::string& product) {
  switch (failure.kind) {
    case LoadFailureKind::Untrusted:
      return {"The connection is not trusted",
              product +
                  " could not confirm that it is talking to the real service, so it did not "
                  "open the page. Someone on this network may be trying to intercept the "
                  "connection, or the network is set up to look into secure connections.",
              product + " will not try again by itself. Try again on a network you trust."};
    case LoadFailureKind::ServerError:
      return {"The service is not available right now",
              "The service answered with an error (" + std::to_string(failure.status) +
                  "). It may be busy or down for maintenance.",
              product + " keeps trying and opens the page as soon as the service is back."};
    // Leaves the switch for the general wording below, which also serves a kind value that matches
    // no case.
    case LoadFailureKind::Unreachable:
      break;
  }
  return {product + " can\u2019t reach the service",
          "Check that this computer is connected to the internet. The service may also be "
          "down for a moment.",
          product + " keeps trying and opens the page as soon as the service answers."};
}

}  // namespace

// The failed URL goes into a data attribute and the script reads it from there. Written into the
// onclick text instead, its escaped quotes would be decoded before the script is parsed and could
// end the string early.
platform::FailurePage outage_page(const platform::LoadFailure& failure,
                                  std::string_view product_name) {
  const std::string product(product_name);
  const Words words = words_for(failure, product);
  platform::FailurePage page;
  // An untrusted connection leaves retry_after unset, which matches the promise in its wording not
  // to try again. Otherwise the third attempt, for example, waits 4 s.
  if (failure.kind != LoadFailureKind::Untrusted) {
    page.retry_after = retry_delay(failure.attempt);
  }
  // Self-contained: no request may leave the page (the network is what failed), and the
  // page shows the failed page's address, so it loads nothing of the service's. Retry
  // loads the failed page afresh in this one's place (the engine's own reload of a page
  // shown in place of another reloads neither).
  page.html = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>)html" +
              html_escape(product) +
              R"html(</title>
<style>
:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; }
main { max-width: 34em; padding: 2em; line-height: 1.45; }
.product { font-size: 0.9em; opacity: 0.7; letter-spacing: 0.04em; text-transform: uppercase; }
h1 { font-size: 1.6em; margin: 0.3em 0 0.6em; }
button { font: inherit; padding: 0.45em 1.6em; margin-top: 1em; border-radius: 6px; }
</style></head>
<body><main>
<div class="product">)html" +
              html_escape(product) +
              R"html(</div>
<h1 id="heading">)html" +
              html_escape(words.heading) +
              R"html(</h1>
<p>)html" + html_escape(words.explanation) +
              R"html(</p>
<p>)html" + html_escape(words.next) +
              R"html(</p>
<button id="retry" autofocus data-page=")html" +
              html_escape(failure.url) +
              R"html(" onclick="location.replace(this.dataset.page)">Retry</button>
</main></body></html>)html";
  return page;
}

}  // namespace quenlo::navigation
