// libFuzzer target for the URL parser: any bytes, with and without a base URL. A URL that
// parses must serialize to an href that parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.h"

namespace {

void check_idempotent(const quenlo::url::Url& url) {
  const std::string href = url.href();
  auto again = quenlo::url::parse(href);
  if (!again || again->href() != href) std::abort();
  // The getters must read the same parts back.
  if (again->host() != url.host() || again->pathname() != url.pathname() ||
      again->search() != url.search() || again->hash() != url.hash() ||
      again->origin() != url.origin()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = quenlo::url::parse(input)) check_idempotent(*url);
  static const auto base = quenlo::url::parse("https://user:pass@example.org:8080/a/b/c?q#f");
  if (auto url = quenlo::url::parse(input, &*base)) check_idempotent(*url);
  static const auto file_base = quenlo::url::parse("file:///C:/dir/file");
  if (auto url = quenlo::url::parse(input, &*file_base)) check_idempotent(*url);
  return 0;
}
