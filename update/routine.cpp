#include "update/routine.h"

#include <utility>

#include "update/download.h"
#include "update/rollback.h"
#include "update/rollout.h"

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

tl::expected<std::optional<bool>, UpdateFailure> run_update(const UpdateEnvironment& env) {
  if (!env.settings) return tl::unexpected(env.settings.error());
  auto checker = build_update_checker(*env.settings, env.package_version, env.executable);
  if (!checker) return tl::unexpected(checker.error());
  if (env.configure_checker) env.configure_checker(*checker);

  auto found = check_for_update(*checker);
  if (!found) return tl::unexpected(found.error());
  // A release meant for other installations counts as no release. A package kept from an
  // earlier run is of no further use then.
  if (!*found ||
      !takes_release((*found)->rollout,
                     env.data_folder.empty() ? std::nullopt : std::optional(env.data_folder))) {
    if (env.download_folder) forget_download(*env.download_folder);
    return std::optional<bool>();
  }
  const AvailableUpdate& release = **found;
  if (is_rejected_version(env.data_folder, release.version)) return std::optional<bool>();

  // Nothing of the download is shown: both hooks do nothing.
  const auto on_chunk = [](size_t, std::optional<uint64_t>) {};
  const auto on_finished = [] {};
  auto package = env.download_folder ? download_package_resumable(release, *env.download_folder,
                                                                  on_chunk, on_finished)
                                     : download_package(release, on_chunk, on_finished);
  if (!package) return tl::unexpected(package.error());

  // The prompt is made ready while the package is installed, so that once the
  // installation has succeeded only showing it is left; a failed one discards it.
  std::function<bool()> ask_prepared;
  if (env.ask && env.prepare_ask) ask_prepared = env.prepare_ask(restart_prompt(release.version));

  // The installation verifies the bytes once more before it touches the disk. A package
  // that fails to install stays in the download folder: the next run checks it again
  // without downloading it.
  auto installed = install_package(release, package->span(), env.install_options);
  if (!installed) return tl::unexpected(installed.error());
  // The package is no longer needed while the prompt waits, maybe for hours.
  *package = PackageBytes();
  if (env.download_folder) forget_download(*env.download_folder);

  const bool restart =
      ask_prepared ? ask_prepared() : env.ask && env.ask(restart_prompt(release.version));
  if (restart && env.restart) env.restart();
  return std::optional<bool>(restart);
}

bool update(const UpdateEnvironment& env) {
  auto outcome = run_update(env);
  // "Restart" never comes back in the program; "Later" or an unanswerable prompt is true.
  return outcome && outcome->has_value() && !**outcome;
}

}  // namespace quenlo::update
