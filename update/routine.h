// The update routine: one run checks the endpoint for a newer release, downloads and
// verifies its package, installs it over the running bundle, and only then asks the user
// whether to restart. Everything is silent: a failure anywhere ends the run with false,
// and the update thread tries again six hours later.
//
// Threads: update() runs on the update thread and blocks it (network, installation,
// and the prompt for as long as it stays open). The environment's functions are called
// on that thread; `ask` and `restart` reach the main thread themselves.
// Ownership: the environment is borrowed for the call; nothing is kept between runs, so
// every run starts afresh with a new checker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "support/semver.h"
#include "update/checker.h"
#include "update/dialog.h"
#include "update/install.h"
#include "update/types.h"

namespace quenlo::update {

// The exit code that marks an exit made for a restart.
inline constexpr int kRestartExitCode = 2147483647;

inline constexpr char kPromptTitle[] = "Update ready";
inline constexpr char kRestartLabel[] = "Restart";
inline constexpr char kLaterLabel[] = "Later";

// "Quenlo <version> is ready. Restart now to use it?", the version in canonical form.
std::string prompt_message(const semver::Version& version);

// The restart prompt for `version`: title, message, Restart/Later, kind info, no parent.
DialogRequest restart_prompt(const semver::Version& version);

// What one run needs from the application.
struct UpdateEnvironment {
  // The updater settings, read once at start-up (or why they could not be read).
  tl::expected<UpdateSettings, UpdateFailure> settings =
      tl::unexpected(UpdateFailure{FailureKind::kSettings, "no updater settings"});
  semver::Version package_version;
  // The program's executable as it was when the program started: the bundle it lies in is
  // the one replaced.
  std::filesystem::path executable;
  // The program's data folder: a release whose version is recorded there as rejected (it
  // could not start and was rolled back) is never installed again.
  std::filesystem::path data_folder;
  InstallOptions install_options;
  // Adjusts the checker before the check (tests trust their own server's certificate).
  std::function<void(UpdateChecker&)> configure_checker;
  // Shows the question and waits for the answer: true for the first button.
  std::function<bool(const DialogRequest&)> ask;
  // Optional: starts making the restart prompt ready while the package is installed and
  // returns how to ask it then, with `ask`'s answer. Dropping the returned function
  // unasked (the installation failed) discards the prompt unseen.
  std::function<std::function<bool()>(const DialogRequest&)> prepare_ask;
  // Marks the restart and asks the application to exit with kRestartExitCode. In the
  // program it never returns.
  std::function<void()> restart;
  // Where the package is kept while it downloads, so that an interrupted download goes on
  // from where it stopped (update/download.h). Nothing: the package is held in memory.
  std::optional<std::filesystem::path> download_folder;
  // Called, on whatever thread the download runs, each time the download advances; shows
  // nothing. The fetcher tells the program through it that it is still getting somewhere.
  std::function<void()> on_progress;
  // Called with the release list the check read and its signature, when the build asks
  // for a signed list (update/release_list.h).
  std::function<void(const SignedList&)> on_list;
};

// A release found and its package, downloaded and verified.
struct FetchedRelease {
  AvailableUpdate release;
  PackageBytes package;
};

// What the network half of a run gives: a release with its package, nothing when no
// release is wanted (none newer, not meant for this installation, or rejected here), or
// the failure of the step that failed.
using FetchOutcome = tl::expected<std::optional<FetchedRelease>, UpdateFailure>;

// How a run ended: the failure of the step that failed, nothing when no newer release
// was found, or true/false for the prompt's answer.
using RunOutcome = tl::expected<std::optional<bool>, UpdateFailure>;

// The network half of a run in this process (update/fetch.cpp): the check, the rollout
// and rejection tests, and the download with its verification. The program runs it in a
// process of its own instead (update/fetch_process.h), so that the HTTP and TLS libraries
// never load into the window's process.
FetchOutcome fetch_release(const UpdateEnvironment& env);

// The program's own rule on an offered version, whoever offers it: it must be newer than
// `env.package_version` by SemVer precedence (with "allowDowngrades", merely another
// version) and not recorded as rejected in `env.data_folder`. Otherwise a
// FailureKind::kUnwantedVersion failure that names the version.
[[nodiscard]] tl::expected<void, UpdateFailure> check_wanted_version(
    const UpdateEnvironment& env, const semver::Version& offered);

// The rest of a run, given what the network half found: refuses a version the program
// does not take (check_wanted_version) before anything is prepared or written, installs
// the package (verifying the whole of it before a byte is unpacked), asks the prompt and
// restarts on "Restart".
RunOutcome finish_update(const UpdateEnvironment& env, FetchOutcome fetched);

// The routine's boolean: true only when a release was installed and the user chose to
// stay on the running version ("Later", or a prompt that could not be shown); false for
// no update and for every failure.
bool update_result(const RunOutcome& outcome);

// One whole run in this process (update/fetch.cpp): finish_update(fetch_release(env)).
RunOutcome run_update(const UpdateEnvironment& env);
bool update(const UpdateEnvironment& env);

}  // namespace quenlo::update
