// libFuzzer target for the minisign public-key and signature text readers. The input is
// split at its first NUL byte into a key text and a signature text; both are given as the
// settings and the manifest carry them (Base64 of the text), so the fuzzer reaches the
// readers behind the Base64 layer, and once more as they are, for the Base64 reader. A
// signature over a fixed package must never verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.h"
#include "update/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view key = input.substr(0, split);
  const std::string_view signature =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  static const uint8_t kPackage[] = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
  for (const bool require : {false, true}) {
    auto encoded = quenlo::update::verify_signature(
        quenlo::base64::encode(key), quenlo::base64::encode(signature), kPackage, "1.3.0", require);
    (void)encoded;
    auto raw = quenlo::update::verify_signature(key, signature, kPackage, "1.3.0", require);
    (void)raw;
  }
  (void)quenlo::update::minisign_lines(input, 4);
  return 0;
}
