#include "update/routine.h"

#include <utility>

#include "update/download_folder.h"
#include "update/rollback.h"

namespace quenlo::update {

std::string prompt_message(const semver::Version& version) {
  return "Quenlo " + version.to_string() + " is ready. Restart now to use it?";
}

DialogRequest restart_prompt(const semver::Version& version) {
  DialogRequest request;
  request.title = kPromptTitle;
  request.message = prompt_message(version);
  request.kind = DialogKind::Info;
  request.buttons = OkCancelCustomButtons{kRestartLabel, kLaterLabel};
  return request;
}

tl::expected<void, UpdateFailure> check_wanted_version(const UpdateEnvironment& env,
                                                       const semver::Version& offered) {
  const bool downgrades = env.settings && env.settings->allow_downgrades;
  // The same ranking as the check's (support/semver.h).
  const auto order = semver::compare(offered, env.package_version);
  if (order == 0) {
    return fail(FailureKind::kUnwantedVersion,
                "the offered version " + offered.to_string() + " is the running version");
  }
  if (order < 0 && !downgrades) {
    return fail(FailureKind::kUnwantedVersion, "the offered version " + offered.to_string() +
                                                   " is older than the running version " +
                                                   env.package_version.to_string());
  }
  if (is_rejected_version(env.data_folder, offered)) {
    return fail(FailureKind::kUnwantedVersion,
                "the offered version " + offered.to_string() + " was rolled back here before");
  }
  return {};
}

RunOutcome finish_update(const UpdateEnvironment& env, FetchOutcome fetched) {
  if (!fetched) return tl::unexpected(std::move(fetched.error()));
  if (!*fetched) return std::optional<bool>();
  FetchedRelease& got = **fetched;
  const AvailableUpdate& release = got.release;

  // Which version may replace this one is this process's decision, whatever found the
  // release (the fetcher is another process, and may not be what it should be). A
  // package this program will never install is of no use kept.
  if (auto wanted = check_wanted_version(env, release.version); !wanted) {
    got.package = PackageBytes();
    if (env.download_folder) forget_download(*env.download_folder);
    return tl::unexpected(std::move(wanted.error()));
  }

  // The prompt is made ready while the package is installed, so that once the
  // installation has succeeded only showing it is left; a failed one discards it.
  std::function<bool()> ask_prepared;
  if (env.ask && env.prepare_ask) ask_prepared = env.prepare_ask(restart_prompt(release.version));

  // The installation verifies the bytes once more before it touches the disk. A package
  // that fails to install stays in the download folder: the next run checks it again
  // without downloading it.
  auto installed = install_package(release, got.package.span(), env.install_options);
  if (!installed) return tl::unexpected(installed.error());
  // The package is no longer needed while the prompt waits, maybe for hours.
  got.package = PackageBytes();
  if (env.download_folder) forget_download(*env.download_folder);

  const bool restart =
      ask_prepared ? ask_prepared() : env.ask && env.ask(restart_prompt(release.version));
  if (restart && env.restart) env.restart();
  return std::optional<bool>(restart);
}

bool update_result(const RunOutcome& outcome) {
  // "Restart" never comes back in the program; "Later" or an unanswerable prompt is true.
  return outcome && outcome->has_value() && !**outcome;
}

}  // namespace quenlo::update
