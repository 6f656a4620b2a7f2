// The demo service's own TLS certificate: loaded from PEM files, or made on the spot as a
// self-signed certificate for "localhost" when the files are missing.
//
// Threads: any; the functions share no state. The returned PEM strings belong to the
// caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::demo {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate valid for ten years, for `host` (DNS name) and the
// loopback addresses 127.0.0.1 and ::1.
[[nodiscard]] tl::expected<CertPair, std::string> make_self_signed(std::string_view host);

// Reads `cert` and `key`. When neither file exists, makes a self-signed certificate for
// "localhost" and writes it there (the key readable by the owner only) so that clients
// can trust it; `created` tells which case happened. One file without the other is an
// error: a made-up key would not match the certificate a client already trusts.
[[nodiscard]] tl::expected<CertPair, std::string> load_or_create(const std::filesystem::path& cert,
                                                                 const std::filesystem::path& key,
                                                                 bool* created = nullptr);

// Checks that the PEM texts hold a certificate and a private key that belong together.
[[nodiscard]] tl::expected<void, std::string> check_pair(const CertPair& pair);

}  // namespace quenlo::demo
