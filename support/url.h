// WHATWG URL Standard parser and serializer (https://url.spec.whatwg.org/).
//
// Input is UTF-8; bytes that are not UTF-8 read as U+FFFD, as the web engine reads them.
// Domain names go through UTS 46 with ICU, the same implementation the engine uses for
// hosts. Parsing takes time linear in the input's length, whatever the input.
//
// Threads: pure functions and values; any thread.
// Ownership: a Url owns its serialization; returned strings are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::url {

// Why a parse failed ("invalid URL" in the standard's sense); `message` is for people.
struct ParseError {
  std::string message;
};

class Url {
 public:
  // Component getters, as the URL Standard's API defines them (with "http:" protocol,
  // "?q" search, "#f" hash, "" for absent parts).
  std::string href() const;
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  // The ASCII serialization of the URL's origin ("null" for an opaque origin).
  std::string origin() const;

  // The scheme without ":".
  std::string_view scheme() const;
  // The serialized host (IPv6 in brackets), or nothing when the URL has a null host.
  std::optional<std::string> host_serialized() const;
  // The port, or nothing when it is the scheme's default or absent.
  std::optional<uint16_t> port_number() const;
  bool is_special() const;
  bool has_opaque_path() const;

 private:
  friend tl::expected<Url, ParseError> parse(std::string_view, const Url*);
  friend struct UrlAccess;
  // The path as serialized, without the "/." some hrefs carry in front of it.
  std::string_view path_view() const;
  // The href with the bounds of each component in it. Offsets are byte indices into m_href;
  // a search or hash start of kNone means the URL has no query or fragment.
  static constexpr uint32_t kNone = UINT32_MAX;
  std::string m_href;
  uint32_t m_protocol_end = 0;  // just past the ":"
  uint32_t m_username_start = 0, m_username_end = 0;
  uint32_t m_password_start = 0, m_password_end = 0;
  uint32_t m_host_start = 0, m_host_end = 0;
  uint32_t m_pathname_start = 0;  // past a "/." that keeps "//x" from reading as a host
  uint32_t m_search_start = kNone, m_hash_start = kNone;  // at the "?" and the "#"
  std::optional<uint16_t> m_port;
  bool m_has_host = false;
  bool m_opaque_path = false;
};

// The basic URL parser with an optional base URL. Empty on failure.
tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quenlo::url
