// The self-update subsystem's two services: "dialog" (the native question dialog and its
// page commands, which the access table refuses to every page) and
// "updater" (the updater settings, read once at start-up, and the environment of each
// run of the update routine).
//
// Threads: the services' hooks run on the main thread. update_environment() may be
// called on the update thread; the environment's `ask` and `restart` reach the main
// thread by posting to it.
// Ownership: the application owns the services; an environment borrows the service and
// the application for the length of one run.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/privileged.h"
#include "platform/process.h"
#include "service/service.h"
#include "update/routine.h"

namespace quenlo::update {

class DialogService : public service::Service {
 public:
  std::string_view name() const override { return "dialog"; }
  platform::Status initialize(service::AppHandle app) override;
  // No page script: a page's alert, confirm and prompt stay the web view's own, which
  // show a dialog in the page's window and give the page the user's answer. Routing them
  // through the page bridge would send them to a command no page may call, and confirm()
  // would answer a promise, which reads as true.
  std::shared_ptr<bridge::Module> bridge_module() override;

 private:
  service::AppHandle m_app;
  std::shared_ptr<bridge::Module> m_module;
};

class UpdaterService : public service::Service {
 public:
  // `identity` is the process as it was at start-up: the bundle of its executable is
  // what an update replaces, and the relaunch starts that path again.
  explicit UpdaterService(platform::ProcessIdentity identity);
  std::string_view name() const override { return "updater"; }
  // Reads the "updater" settings; a failure stops start-up.
  platform::Status initialize(service::AppHandle app) override;
  // Why this copy does not update itself (no bundle, a package manager, Flatpak or Snap,
  // a read-only file system); empty when it does.
  std::string about_line() const override;

  // Everything one run of the routine needs, wired to the application.
  UpdateEnvironment update_environment(service::AppHandle app);
  // The network half of a run, in the fetcher beside the program's executable
  // (update/fetch_process.h).
  FetchOutcome fetch(const UpdateEnvironment& env) const;

  const platform::ProcessIdentity& identity() const { return m_identity; }

 private:
  platform::ProcessIdentity m_identity;
  tl::expected<UpdateSettings, UpdateFailure> m_settings;
  nlohmann::json m_settings_json;
  std::unique_ptr<platform::PrivilegedRunner> m_runner;
  // Set by initialize() on the main thread.
  platform::Runtime* m_runtime = nullptr;
};

// One run of the update routine for the running application (the program's routine),
// with the updater service the application registered.
bool run_update_for_app(UpdaterService& updater, service::AppHandle app);

// Starts the program again from the path captured at start-up, with its own arguments;
// after an update that path holds the new version. When the old bundle was kept, the start
// goes through the watcher of update/rollback.h. Only the first call in a process starts
// a program. Failures are not reported.
void relaunch(const platform::ProcessIdentity& identity);

// Once the event loop has run with the main window for the probation time, tells a
// watcher that this version is healthy, or discards the kept old bundle itself
// (update/rollback.h). Starts a thread of its own; returns at once.
void start_health_clock(service::AppHandle app, std::filesystem::path executable);

}  // namespace quenlo::update
