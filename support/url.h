// WHATWG URL Standard parser and serializer (https://url.spec.whatwg.org/).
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
  // Implementation-defined representation (the implementer may change these members).
  std::string m_href;
  uint32_t m_protocol_end = 0, m_username_end = 0, m_host_start = 0, m_host_end = 0;
  uint32_t m_port_start = 0, m_pathname_start = 0, m_search_start = 0, m_hash_start = 0;
  std::optional<uint16_t> m_port;
  bool m_has_host = false;
};

// The basic URL parser with an optional base URL. Empty on failure.
tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quenlo::url
