// The network half of an update run, in whichever process runs it: the program's fetcher
// (fetcher_main) or, in tests, the caller's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "support/write_all.h"
#include "update/checker.h"
#include "update/download.h"
#include "update/fetch_process.h"
#include "update/release_list.h"
#include "update/rollback.h"
#include "update/rollout.h"
#include "update/routine.h"
#include "update/settings.h"

namespace quenlo::update {

FetchOutcome fetch_release(const UpdateEnvironment& env) {
  if (!env.settings) return tl::unexpected(env.settings.error());
  auto checker = build_update_checker(*env.settings, env.package_version, env.executable);
  if (!checker) return tl::unexpected(checker.error());
  if (env.configure_checker) env.configure_checker(*checker);
  std::optional<SignedList> seen;
  checker->on_list = [&env, &seen](const SignedList& list) {
    seen = list;
    if (env.on_list) env.on_list(list);
  };

  auto found = check_for_update(*checker);
  if (!found) return tl::unexpected(found.error());
  // A list the program will refuse (update/release_list.h) is not worth a download. The
  // program checks it again with its own key: this is only to save the download.
  if (checker->require_signed_list) {
    if (!seen) return fail(FailureKind::kListUnsigned, "no signed release list was read");
    const int64_t highest = env.data_folder.empty() ? 0 : read_list_state(env.data_folder).sequence;
    auto fields = check_signed_list(env.settings->pubkey, *seen, list_clock(), highest);
    if (!fields) return tl::unexpected(std::move(fields.error()));
  }
  // A release meant for other installations counts as no release. A package kept from an
  // earlier run is of no further use then.
  if (!*found ||
      !takes_release((*found)->rollout,
                     env.data_folder.empty() ? std::nullopt : std::optional(env.data_folder))) {
    if (env.download_folder) forget_download(*env.download_folder);
    return std::optional<FetchedRelease>();
  }
  AvailableUpdate& release = **found;
  if (is_rejected_version(env.data_folder, release.version)) return std::optional<FetchedRelease>();

  // Nothing of the download is shown: the hooks only tell the fetcher's caller that it
  // advances.
  const auto on_chunk = [&env](size_t, std::optional<uint64_t>) {
    if (env.on_progress) env.on_progress();
  };
  const auto on_finished = [] {};
  auto package = env.download_folder ? download_package_resumable(release, *env.download_folder,
                                                                  on_chunk, on_finished)
                                     : download_package(release, on_chunk, on_finished);
  if (!package) return tl::unexpected(package.error());
  return std::optional<FetchedRelease>(FetchedRelease{std::move(release), std::move(*package)});
}

RunOutcome run_update(const UpdateEnvironment& env) {
  return finish_update(env, fetch_release(env));
}

bool update(const UpdateEnvironment& env) { return update_result(run_update(env)); }

namespace {

// The longest settings line a fetcher reads.
constexpr size_t kMaxSettingsLine = 1 << 20;

}  // namespace

int fetcher_main(int argc, char** argv, http::ProxyLookup system_proxies) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s VERSION EXECUTABLE DATA_FOLDER [DOWNLOAD_FOLDER] < SETTINGS\n",
                 argc > 0 ? argv[0] : kFetcherName);
    return 2;
  }
  auto version = semver::parse(argv[1]);
  if (!version) {
    std::fprintf(stderr, "%s: not a version: %s\n", kFetcherName, argv[1]);
    return 2;
  }
  std::string line, rest;
  const auto settings = read_line(STDIN_FILENO, kMaxSettingsLine, line, rest)
                            ? nlohmann::json::parse(line, nullptr, false)
                            : nlohmann::json();
  if (!settings.is_object()) {
    std::fprintf(stderr, "%s: no settings on the standard input\n", kFetcherName);
    return 2;
  }
  // The program keeps the standard input open while it waits; when it closes, the
  // program is gone (it quit, or gave up on this run), and so is the reason to go on.
  std::thread([] {
    char ignored[256];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, ignored, sizeof ignored);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::_Exit(3);
    }
  }).detach();

  // Before its answer the fetcher sends an empty line each time its download advances, at
  // most one a second: the program ends a fetcher that stays quiet too long.
  std::mutex output;
  auto last_sign = std::chrono::steady_clock::time_point();
  UpdateEnvironment env;
  env.on_progress = [&] {
    const std::lock_guard lock(output);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sign < std::chrono::seconds(1)) return;
    last_sign = now;
    (void)support::write_all(STDOUT_FILENO, std::string_view("\n"));
  };
  std::optional<SignedList> list;
  env.on_list = [&list](const SignedList& seen) { list = seen; };
  env.settings = read_update_settings(settings);
  env.configure_checker = [&system_proxies](UpdateChecker& checker) {
    checker.request_options.system_proxies = system_proxies;
  };
  env.package_version = std::move(*version);
  env.executable = argv[2];
  env.data_folder = argv[3];
  if (argc == 5) env.download_folder = std::filesystem::path(argv[4]);

  auto fetched = fetch_release(env);
  const std::lock_guard lock(output);
  FetcherAnswer answer;
  answer.list = std::move(list);
  if (!fetched) {
    answer.outcome = FetcherAnswer::Outcome::kFailure;
    answer.failure = std::move(fetched.error());
  } else if (*fetched) {
    answer.outcome = FetcherAnswer::Outcome::kRelease;
    answer.version = (*fetched)->release.version;
    answer.signature = (*fetched)->release.signature;
    answer.size = (*fetched)->package.size();
  }
  bool written = support::write_all(STDOUT_FILENO, encode_fetcher_answer(answer));
  if (written && answer.outcome == FetcherAnswer::Outcome::kRelease && !env.download_folder) {
    written = support::write_all(STDOUT_FILENO, (*fetched)->package.span());
  }
  return written ? 0 : 1;
}

}  // namespace quenlo::update
