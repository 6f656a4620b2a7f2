// Rollback of a release that cannot start. After an installation by exchange the old bundle
// is not deleted: it is kept in a hidden sibling folder of the bundle, on the same file
// system ("<parent>/.<name>.previous"). When the user chooses "Restart", the old program
// does not start the new one itself: it starts itself once more, from its own executable
// (which it knows can run), as a watcher (kWatchFlag), and the watcher starts the new
// program and waits for it to say it is healthy. The new program is healthy once its event
// loop runs with the main window created and it has stayed up for the probation time; it
// then tells the watcher through a socket whose descriptor it finds in kHealthFdVariable.
//
// If the new program exits, crashes, cannot be executed at all (a corrupt file, a missing
// library) or does not report within the probation time plus a start allowance (a hang),
// the watcher records its version as rejected in the user's data folder, exchanges the
// kept bundle back into the bundle path (one atomic rename, so the bundle path holds a
// complete bundle at every moment), discards the rejected tree and starts the old program
// again. The update routine never installs a rejected version again; a later one installs
// as usual. Once the new program is healthy, the kept bundle is discarded (by the watcher,
// or by the program itself when no watcher listens, for instance after "Later").
//
// A bundle the user may not write (installed by an administrator) is not rolled back and
// keeps nothing: the watcher runs as the user and could not put it back, and letting a
// user-side process tell root "this version failed" would hand every local program a way
// to downgrade a system-wide installation to an older, possibly vulnerable release.
//
// Threads: plain functions on the calling thread. watch_restart runs in a process of its
// own (the watcher) and blocks it until the outcome is known.
// Ownership: nothing is kept after a call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "support/semver.h"

namespace quenlo::update {

// The first argument that makes the program the watcher of a restart:
//   FLAG EXECUTABLE [ARGUMENTS...]
// EXECUTABLE (inside the bundle) is started with ARGUMENTS and watched.
inline constexpr char kWatchFlag[] = "--quenlo-watch-restart";

// The environment variable that hands the watched program its end of the health socket.
inline constexpr char kHealthFdVariable[] = "QUENLO_HEALTH_FD";

// How long the new program must stay up, with its window, before it counts as healthy.
inline constexpr std::chrono::milliseconds kProbation{10'000};
// How long it may take to get that far (start-up, first window) on a loaded machine before
// it counts as hung.
inline constexpr std::chrono::milliseconds kStartAllowance{60'000};

// Development builds only: QUENLO_PROBATION_MS shortens the probation for tests; a release
// build always uses kProbation.
std::chrono::milliseconds probation_time();

// "<parent>/.<name>.previous": where the old bundle is kept while the new one is on
// probation.
std::filesystem::path kept_bundle_path(const std::filesystem::path& bundle);

// Renames `old_tree` (the old bundle after the exchange, on the bundle's file system) to the
// kept path, replacing a stale kept bundle. False when it could not; the caller then deletes
// `old_tree` as before and the new version simply has no way back.
bool keep_previous_bundle(const std::filesystem::path& old_tree,
                          const std::filesystem::path& bundle);

// Removes a tree: first renamed to a fresh hidden name beside it (one atomic step, so no
// half-deleted tree is ever found under its old name), then deleted. Errors are ignored.
void discard_tree(const std::filesystem::path& path);

// The file in the user's data folder that lists the rejected versions.
std::filesystem::path rejected_versions_file(const std::filesystem::path& data_folder);

// True when `version` is listed there. An unreadable or damaged file lists nothing.
bool is_rejected_version(const std::filesystem::path& data_folder, const semver::Version& version);

// Adds `version` to the list (written atomically; the folder is made, 0700, if missing).
[[nodiscard]] tl::expected<void, std::string> record_rejected_version(
    const std::filesystem::path& data_folder, const semver::Version& version);

// The program's data folder: <user data home>/com.quenlo.desktop; empty when unknown.
std::filesystem::path program_data_folder();

// ---- The old program, at "Restart" --------------------------------------------------

// The arguments for starting the watcher (after the program name) when a kept bundle
// waits beside the bundle of `executable`; nothing when there is none (then the program
// is started directly, as before).
std::optional<std::vector<std::string>> watch_arguments(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& arguments);

// ---- The watcher -------------------------------------------------------------------

struct WatchRequest {
  std::filesystem::path executable;  // inside the bundle; its folder is the bundle
  std::vector<std::string> arguments;
  std::filesystem::path data_folder;  // where a rejected version is recorded
  std::chrono::milliseconds probation = kProbation;
  std::chrono::milliseconds start_allowance = kStartAllowance;
};

enum class WatchOutcome {
  kHealthy,     // the new program reported; the kept bundle is discarded
  kRolledBack,  // the old bundle is back and its program was started
  kNoWayBack,   // the new program failed, but there was no usable kept bundle
  kHandedOver,  // another instance of the program was running and took the launch over
};

// Starts the program, watches it and rolls back as described above.
WatchOutcome watch_restart(const WatchRequest& request);

// The watcher's exit status for an outcome: 0 for a healthy program (or a launch handed
// over), 1 after a rollback, 2 for anything else.
int watch_exit_status(WatchOutcome outcome);

// Entry point for kWatchFlag: `argv` holds the arguments after the flag. Returns the exit
// status of the outcome (watch_exit_status).
int watch_main(int argc, char** argv);

// ---- The new program ---------------------------------------------------------------

// Called once the program is healthy: tells the watcher (the socket in kHealthFdVariable),
// or, when none listens, discards the kept bundle beside the bundle of `executable` itself,
// provided the running program is the one now at `executable`.
void report_healthy(const std::filesystem::path& executable);

// Called when this start only handed the launch over to an instance already running: not
// a failure of the new version, so the watcher leaves everything as it is.
void report_handed_over();

// At start-up, before any other descriptor is opened: marks the inherited health socket
// close-on-exec, so no helper process the program starts holds it, and removes the
// variable from the environment. Returns the descriptor, or -1.
int take_health_socket();

}  // namespace quenlo::update
