/*
 * Tests the certificate helpers against real OpenSSL parsing and real files in a temporary folder.
 * The cases cover what a new certificate vouches for, that a second load returns the stored pair,
 * and that incomplete or mismatched pairs are refused.
 */
#include "tools/demo/dev_cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/testing.h"

namespace quenlo::demo {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with a real PEM text then
// fails.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DevCert, SelfSignedCertificateCoversLocalhostAndLoopback) {
  auto pair = make_self_signed("localhost");
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_TRUE(check_pair(*pair));

  BIO* bio = BIO_new_mem_buf(pair->cert_pem.data(), static_cast<int>(pair->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate keeps no reference to the BIO, which can therefore go before the
  // assertion.
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  // X509_check_host returns 1 for a match, 0 for none and a negative value for errors, so the test
  // is against 1.
  EXPECT_NE(X509_check_host(cert, "example.com", 0, 0, nullptr), 1);
  // Self-signed and currently valid.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  // The comparison gives -1 for a past time, 1 for a future one and 0 on error, so the strict
  // checks also catch an unreadable date.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
  X509_free(cert);
}

TEST(DevCert, MakesMissingFilesOnceAndReusesThem) {
  TempDir dir;
  // The "certs" folder does not exist yet, so this also covers creating the parent folder.
  fs::path cert = dir.path() / "certs" / "cert.pem";
  fs::path key = dir.path() / "certs" / "key.pem";

  bool created = false;
  auto first = load_or_create(cert, key, &created);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(created);
  EXPECT_EQ(slurp(cert), first->cert_pem);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key must be readable by its owner only";

  // `created` still holds true from the first call, which shows that loading resets it.
  auto second = load_or_create(cert, key, &created);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(created);
  EXPECT_EQ(second->cert_pem, first->cert_pem) << "a client trusting the first certificate "
                                                  "must go on trusting the service";
}

TEST(DevCert, RefusesHalfPairsAndMismatchedKeys) {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  auto a = make_self_signed("localhost");
  // Each call generates a fresh key, so `a` and `b` do not match although the host is the same.
  auto b = make_self_signed("localhost");
  ASSERT_TRUE(a && b);

  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(cert) << a->cert_pem;
  auto half = load_or_create(cert, key);
  EXPECT_FALSE(half);
  EXPECT_FALSE(fs::exists(key)) << "no key may be invented for an existing certificate";
  EXPECT_EQ(slurp(cert), a->cert_pem);

  std::ofstream(key) << b->key_pem;
  auto mismatched = load_or_create(cert, key);
  ASSERT_FALSE(mismatched);
  // Looking for check_pair's wording proves that the mismatch was the cause, not a file or PEM
  // error.
  EXPECT_NE(mismatched.error().find("does not belong"), std::string::npos) << mismatched.error();

  EXPECT_FALSE(check_pair({"not a certificate", a->key_pem}));
  EXPECT_FALSE(check_pair({a->cert_pem, ""}));
}

}  // namespace
}  // namespace quenlo::demo
