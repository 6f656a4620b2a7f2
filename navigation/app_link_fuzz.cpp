// libFuzzer target for the program's links: any bytes. A page a link names is always on
// the service's origin, without user information, reads back the same once parsed again,
// and a link handed over by a second start gets the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "navigation/app_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto service = quenlo::service::ServiceOrigin::create("service.example", 8443);
  if (!service) std::abort();
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kScheme = "com.quenlo.desktop";
  auto page = quenlo::navigation::page_for_link(link, kScheme, *service);
  auto forwarded = quenlo::navigation::page_for_link(quenlo::navigation::forwardable_link(link),
                                                     kScheme, *service);
  if (page.has_value() != forwarded.has_value()) std::abort();
  if (!page) return 0;
  if (forwarded->href() != page->href()) std::abort();
  if (!service->contains(*page) || !page->username().empty() || !page->password().empty()) {
    std::abort();
  }
  auto again = quenlo::url::parse(page->href());
  if (!again || again->href() != page->href() || !service->contains(*again)) std::abort();
  return 0;
}
