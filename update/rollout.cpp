/*
 * Decides whether this installation takes a partly rolled-out release. takes_release settles the
 * clear cases first and otherwise compares the bucket from installation_bucket with the
 * percentage. The data folder's file is the only state, so the answer holds across runs while that
 * file stays readable.
 */
#include "update/rollout.h"

#include <nlohmann/json.hpp>

#include "platform/user_folders.h"
#include "support/atomic_file.h"
#include "support/random.h"
#include "support/small_file.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

std::optional<uint32_t> read_bucket(const fs::path& file) {
  // The file is a few bytes; anything else at the path is no bucket and is drawn again.
  const auto text = support::read_small_file(file, 4096);
  if (!text) return std::nullopt;
  // With exceptions off, a parse failure gives a discarded value, which the object check turns
  // away.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("bucket");
  if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
  // Read at 64 bits so the range check sees the full number: 4294967297 cut to 32 bits would pass
  // as bucket 1.
  const uint64_t bucket = it->get<uint64_t>();
  if (bucket >= kRolloutBuckets) return std::nullopt;
  return static_cast<uint32_t>(bucket);
}

uint32_t draw_bucket() {
  // Rejection sampling keeps every bucket equally likely.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRolloutBuckets;
  for (;;) {
    uint32_t value = 0;
    support::random_bytes({reinterpret_cast<unsigned char*>(&value), sizeof value});
    if (value < kLimit) return value % kRolloutBuckets;
  }
}

}  // namespace

tl::expected<uint32_t, std::string> installation_bucket(const fs::path& data_folder) {
  const fs::path file = data_folder / kRolloutBucketFileName;
  if (auto kept = read_bucket(file)) return *kept;
  const uint32_t drawn = draw_bucket();
  if (auto made = platform::make_private_folder(data_folder); !made)
    return tl::unexpected(made.error().message);
  const std::string text = nlohmann::json({{"bucket", drawn}}).dump(2);
  if (auto written = support::write_file_atomically(file, text); !written)
    return tl::unexpected(written.error().message);
  // What counts is what the file holds: the next run reads it.
  auto kept = read_bucket(file);
  if (!kept) return tl::unexpected("cannot read back " + file.string());
  return *kept;
}

bool in_rollout(uint32_t bucket, double percent) {
  // At 12.5 percent the bound is 1250: bucket 1249 is in, 1250 is out.
  return static_cast<double>(bucket) < percent * (kRolloutBuckets / 100.0);
}

bool takes_release(const std::optional<double>& percent,
                   const std::optional<fs::path>& data_folder) {
  // Both early returns come before the bucket is touched, so these cases create no folder or file.
  if (!percent || *percent >= 100) return true;
  if (*percent <= 0 || !data_folder) return false;
  auto bucket = installation_bucket(*data_folder);
  return bucket && in_rollout(*bucket, *percent);
}

}  // namespace quenlo::update
