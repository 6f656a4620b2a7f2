// Test helpers for signatures made by the real minisign tool: key pairs, signing a file
// (prehashed or legacy), and the Base64 forms the updater settings and manifests carry.
//
// Threads: the calling test's thread.
// Ownership: keys and files live in the caller's TempDir.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/base64.h"
#include "support/testing.h"

namespace quenlo::update::testing {

using quenlo::testing::read_file;
using quenlo::testing::run;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path sec;
  std::string pubkey_b64;  // the "pubkey" setting: Base64 of the public-key file text
};

inline MinisignKey make_key(const TempDir& dir, const std::string& name) {
  MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  auto r = run({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  k.pubkey_b64 = base64::encode(read_file(k.pub));
  return k;
}

// The development key pair checked into tools/dev-keys.
inline MinisignKey dev_key() {
  const char* env = std::getenv("QUENLO_DEV_KEYS");
  std::filesystem::path dir =
      env ? env : std::filesystem::path(QUENLO_SOURCE_DIR) / "tools/dev-keys";
  MinisignKey k{dir / "quenlo-dev.pub", dir / "quenlo-dev.key", {}};
  k.pubkey_b64 = base64::encode(read_file(k.pub));
  return k;
}

enum class Legacy { No, Yes };

// Signs `file` with minisign and returns the Base64 of the signature file's text.
inline std::string sign(const TempDir& dir, const MinisignKey& key,
                        const std::filesystem::path& file, const std::string& trusted_comment,
                        Legacy legacy = Legacy::No) {
  auto sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.sec.string(), "-m", file.string(),
                                   "-x",       sig,  "-t", trusted_comment};
  if (legacy == Legacy::Yes) argv.insert(argv.begin() + 2, "-l");
  auto r = run(argv, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return base64::encode(read_file(sig));
}

}  // namespace quenlo::update::testing
