#include "update/routine.h"

#include <utility>

#include "update/download_folder.h"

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

RunOutcome finish_update(const UpdateEnvironment& env, FetchOutcome fetched) {
  if (!fetched) return tl::unexpected(std::move(fetched.error()));
  if (!*fetched) return std::optional<bool>();
  FetchedRelease& got = **fetched;
  const AvailableUpdate& release = got.release;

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
