/*
 * Builds, checks and stores a certificate and key pair in PEM form with OpenSSL. load_or_create
 * looks for both files: if both exist it reads them and puts them through check_pair, if neither
 * exists it calls make_self_signed and writes the result, and one alone is an error. Failures
 * travel back as text in tl::expected, with openssl_error adding the library's own reason. Inside
 * make_self_signed the order of calls matters, because later steps read what earlier ones put into
 * the certificate.
 */
#include "tools/demo/dev_cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/write_all.h"

namespace quenlo::demo {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr own the OpenSSL objects, so each early return below frees whatever
// was made so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ERR_get_error takes the oldest entry off this thread's error queue, usually the root cause. The
// rest is cleared so that a later failure cannot report a stale reason. With an empty queue the
// result is just `what`.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length and outlives the BIO.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here because it signs itself. The "hash" value of
  // the subject key identifier is computed from the subject's public key, so that key must already
  // be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  // X509_add_ext stores a copy, so `ext` is freed here whether or not adding it worked; -1 appends
  // it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An empty file is not an error here: it gives an empty string, which check_pair then rejects as
// not PEM.
tl::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return tl::unexpected("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a new file with the given mode; refuses to replace an existing one.
tl::expected<void, std::string> write_new_file(const fs::path& path, const std::string& text,
                                               mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) {
    // The error code is not examined, since a folder that could not be made causes the open below
    // to fail, and that failure is reported.
    fs::create_directories(path.parent_path(), ec);
  }
  // O_EXCL makes the existence check and the creation one step, so a file that appears after
  // load_or_create looked is still not overwritten. The mode applies from creation on, and the
  // umask can only take bits away from it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return tl::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  if (!support::write_all(fd, text)) {
    ::close(fd);
    return tl::unexpected("cannot write " + path.string());
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    return tl::unexpected("cannot write " + path.string());
  }
  return {};
}

}  // namespace

tl::expected<CertPair, std::string> make_self_signed(std::string_view host) {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) {
    return tl::unexpected(openssl_error("cannot make an EC key"));
  }

  X509Ptr cert(X509_new());
  if (!cert) {
    return tl::unexpected(openssl_error("cannot make a certificate"));
  }
  X509_set_version(cert.get(), 2);  // version 3

  // A random positive 128-bit serial, so certificates made at different times differ.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return tl::unexpected(openssl_error("no random bytes for the serial"));
  }
  // Clearing the top bit keeps the number within 127 bits, so its DER form needs no extra leading
  // zero byte: a first byte of 0xff becomes 0x7f.
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return tl::unexpected(openssl_error("cannot set the serial"));
  }
  // Starting an hour in the past lets clients whose clocks run slightly behind accept a new
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
  // Ten years of 365 days are 315,360,000 seconds; leap days are not counted.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());

  std::string cn(host);
  // This pointer leads into the certificate, so adding the CN changes the subject in place. The
  // issuer is set from it afterwards, which makes the two names equal, as self-signing requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string san = "DNS:" + cn + ",IP:127.0.0.1,IP:::1";
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), NID_subject_alt_name, san.c_str())) {
    return tl::unexpected(openssl_error("cannot add the certificate extensions"));
  }
  // The signature covers all the fields above, so nothing may change after it. X509_sign returns
  // the signature's length, hence the test against 0 and not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return tl::unexpected(openssl_error("cannot sign the certificate"));
  }

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted, so the file mode is what
  // protects it on disk.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return tl::unexpected(openssl_error("cannot write the certificate as PEM"));
  }
  return CertPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

tl::expected<void, std::string> check_pair(const CertPair& pair) {
  // These BIOs read the strings in place without copying, so `pair` must outlive them.
  Bio cert_bio(BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size())));
  if (!cert_bio || !key_bio) {
    return tl::unexpected(openssl_error("out of memory"));
  }
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return tl::unexpected(openssl_error("the certificate is not PEM"));
  }
  Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return tl::unexpected(openssl_error("the private key is not PEM"));
  }
  // This compares the certificate's public key with the private key's public half; dates and host
  // names play no part.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return tl::unexpected(openssl_error("the private key does not belong to the certificate"));
  }
  return {};
}

tl::expected<CertPair, std::string> load_or_create(const fs::path& cert, const fs::path& key,
                                                   bool* created) {
  if (created != nullptr) {
    *created = false;
  }
  std::error_code ec;
  // With the error_code overload a failed lookup counts as "not there" and does not throw.
  bool have_cert = fs::exists(cert, ec);
  bool have_key = fs::exists(key, ec);
  if (have_cert != have_key) {
    return tl::unexpected("found " + (have_cert ? cert : key).string() + " but not " +
                          (have_cert ? key : cert).string());
  }
  if (have_cert) {
    auto cert_pem = read_file(cert);
    if (!cert_pem) {
      return tl::unexpected(cert_pem.error());
    }
    auto key_pem = read_file(key);
    if (!key_pem) {
      return tl::unexpected(key_pem.error());
    }
    CertPair pair{std::move(*cert_pem), std::move(*key_pem)};
    if (auto ok = check_pair(pair); !ok) {
      return tl::unexpected(cert.string() + ", " + key.string() + ": " + ok.error());
    }
    return pair;
  }

  auto pair = make_self_signed("localhost");
  if (!pair) {
    return pair;
  }
  // The key first and owner-only: a certificate without its key is useless, a key left
  // readable by others is not acceptable.
  if (auto ok = write_new_file(key, pair->key_pem, 0600); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = write_new_file(cert, pair->cert_pem, 0644); !ok) {
    // Taking the key away again leaves neither file, so the next start can try afresh; a lone key
    // would be refused as half a pair.
    fs::remove(key, ec);
    return tl::unexpected(ok.error());
  }
  if (created != nullptr) {
    *created = true;
  }
  return pair;
}

}  // namespace quenlo::demo
