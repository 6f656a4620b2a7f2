// Staged rollout: a release may be meant for a share of the installations only (the
// manifest's "rollout", in percent). Each installation draws a random bucket once, from
// 0 to 9999, keeps it in its data folder, and takes a release whose rollout is R only
// when its bucket is below R x 100. So a release at 20% reaches the same fifth of the
// installations on every check, and raising it to 50% adds installations without
// dropping any.
//
// Threads: any thread; the functions keep no state besides the bucket file.
// Ownership: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quenlo::update {

inline constexpr uint32_t kRolloutBuckets = 10000;
inline constexpr char kRolloutBucketFileName[] = "rollout-bucket.json";

// The installation's bucket, read from `data_folder`/rollout-bucket.json, or drawn (from
// the system's random source) and written there when the file is missing or does not
// hold a bucket. Fails when a new bucket cannot be kept.
[[nodiscard]] tl::expected<uint32_t, std::string> installation_bucket(
    const std::filesystem::path& data_folder);

// Whether an installation in `bucket` is within a rollout of `percent`.
bool in_rollout(uint32_t bucket, double percent);

// Whether this installation takes a release with this rollout: always without one or at
// 100 or more; never at 0; otherwise by its bucket, and not at all when it has no data
// folder or its bucket cannot be kept (its answer would not be the same every time).
bool takes_release(const std::optional<double>& percent,
                   const std::optional<std::filesystem::path>& data_folder);

}  // namespace quenlo::update
