#include "navigation/app_link.h"

#include <algorithm>
#include <atomic>

#include "navigation/policy.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace quenlo::navigation {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" replaced by its byte; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

namespace {
std::atomic<int> g_refused_links{0};
}  // namespace

void count_refused_link() { g_refused_links.fetch_add(1, std::memory_order_relaxed); }
int refused_links() { return g_refused_links.load(std::memory_order_relaxed); }
std::string refused_links_line() {
  const int refused = refused_links();
  return refused == 0 ? std::string() : "Links refused: " + std::to_string(refused);
}

std::string forwardable_link(std::string_view link) {
  if (link.size() > kMaxLinkBytes + 1) link = link.substr(0, kMaxLinkBytes + 1);
  const bool plain = utf8::is_valid(link) && std::none_of(link.begin(), link.end(), [](char c) {
                       return is_control(static_cast<unsigned char>(c));
                     });
  if (plain) return std::string(link);
  // Such a link is refused for its bytes. Encoded, every byte that needs it and every
  // "%" too, its percent-decoded form is exactly those bytes, and is refused the same.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(link.size() * 3);
  while (!link.empty()) {
    const utf8::Decoded step = utf8::decode(link);
    const size_t length = step.length == 0 ? 1 : step.length;
    for (size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(link[i]);
      if (!step.valid || is_control(byte) || byte == '%') {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      } else {
        out += link[i];
      }
    }
    link.remove_prefix(length);
  }
  return out;
}

bool is_link_of(std::string_view text, std::string_view scheme) {
  if (scheme.empty() || text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  return ascii::iequals(text.substr(0, scheme.size()), scheme);
}

tl::expected<url::Url, LinkRefusal> page_for_link(std::string_view link, std::string_view scheme,
                                                  const service::ServiceOrigin& service) {
  using Refused = tl::unexpected<LinkRefusal>;
  // 1. The cheap checks first, on the text as it came.
  if (link.size() > kMaxLinkBytes) return Refused(LinkRefusal::kTooLong);
  if (!utf8::is_valid(link)) return Refused(LinkRefusal::kNotUtf8);
  for (char c : link) {
    if (is_control(static_cast<unsigned char>(c))) return Refused(LinkRefusal::kControlCharacter);
  }
  if (!is_link_of(link, scheme)) return Refused(LinkRefusal::kOtherScheme);

  // 2. What follows "scheme:" is the page's path, query and fragment: "/path", or
  //    "///path" with an empty authority. "//" before anything else names a host.
  std::string_view rest = link.substr(scheme.size() + 1);
  if (rest.starts_with("//")) {
    if (rest.size() < 3 || rest[2] != '/') return Refused(LinkRefusal::kAuthority);
    rest.remove_prefix(2);
  }
  if (!rest.starts_with('/')) return Refused(LinkRefusal::kNotAPath);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  // A backslash is a slash in an https URL: "/\other.example" and "//other.example" read
  // as a host to whatever takes the path for a relative reference.
  if (path.starts_with("//") || path.find('\\') != std::string_view::npos) {
    return Refused(LinkRefusal::kHiddenAuthority);
  }

  // 3. The same once percent-decoded, as a server or a page's script may read it.
  const std::string decoded = percent_decoded(rest);
  if (!utf8::is_valid(decoded)) return Refused(LinkRefusal::kNotUtf8);
  for (char c : decoded) {
    if (is_control(static_cast<unsigned char>(c))) return Refused(LinkRefusal::kControlCharacter);
  }
  const std::string decoded_path = percent_decoded(path);
  if (decoded_path.starts_with("//") || decoded_path.find('\\') != std::string::npos) {
    return Refused(LinkRefusal::kHiddenAuthority);
  }

  // 4. The page: the service's origin with that path, parsed by the URL Standard's rules
  //    and held to the same test as every page the window shows.
  auto page = url::parse(service.serialized() + std::string(rest));
  if (!page || !service.contains(*page) || !is_ours(*page, service) || !page->username().empty() ||
      !page->password().empty() || page->pathname().starts_with("//")) {
    return Refused(LinkRefusal::kNotOurs);
  }
  return *page;
}

}  // namespace quenlo::navigation
