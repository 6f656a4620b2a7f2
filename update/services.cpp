#include "update/services.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "bridge/args.h"
#include "bridge/module.h"
#include "platform/process.h"
#include "update/bundle.h"
#include "update/download_folder.h"
#include "update/fetch_process.h"
#include "update/release_list.h"
#include "update/rollback.h"
#include "update/settings.h"

namespace quenlo::update {
namespace {

std::string answer_text(const DialogAnswer& answer) {
  switch (answer.kind) {
    case DialogAnswer::Kind::Yes:
      return "Yes";
    case DialogAnswer::Kind::No:
      return "No";
    case DialogAnswer::Kind::Ok:
      return "Ok";
    case DialogAnswer::Kind::Cancel:
      return "Cancel";
    case DialogAnswer::Kind::Custom:
      return answer.label;
  }
  return "Cancel";
}

tl::expected<DialogButtonSet, std::string> buttons_from(
    const std::optional<nlohmann::json>& value) {
  if (!value) return OkButtons{};
  if (value->is_string()) {
    const auto name = value->get<std::string>();
    if (name == "Ok") return OkButtons{};
    if (name == "OkCancel") return OkCancelButtons{};
    if (name == "YesNo") return YesNoButtons{};
    if (name == "YesNoCancel") return YesNoCancelButtons{};
  } else if (value->is_object()) {
    auto label = [&](const char* key) -> std::optional<std::string> {
      auto it = value->find(key);
      if (it == value->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto ok = label("ok"), cancel = label("cancel"), yes = label("yes"), no = label("no");
    if (yes && no && cancel) return YesNoCancelCustomButtons{*yes, *no, *cancel};
    if (ok && cancel) return OkCancelCustomButtons{*ok, *cancel};
    if (ok) return OkCustomButtons{*ok};
  }
  return tl::unexpected(std::string("unknown dialog buttons ") + value->dump());
}

DialogKind kind_from(const std::optional<std::string>& value) {
  if (value == "warning") return DialogKind::Warning;
  if (value == "error") return DialogKind::Error;
  return DialogKind::Info;
}

// The "dialog" module. Pages are refused every one of its commands by the access table;
// "message" still does what it says should the table ever grant it.
class DialogModule : public bridge::Module {
 public:
  explicit DialogModule(service::AppHandle app) : m_app(app) {}
  std::string_view name() const override { return "dialog"; }
  bool has_command(std::string_view command) const override {
    return command == "message" || command == "open" || command == "save";
  }

  void invoke(bridge::Invocation call) override {
    if (call.command != "message") {
      call.responder->respond(
          bridge::Response::error("file dialogs are not available in this program"));
      return;
    }
    auto message = bridge::required_arg<std::string>(call, "message");
    if (!message) return call.responder->respond(bridge::Response::error(message.error()));
    auto title = bridge::optional_arg<std::string>(call, "title");
    if (!title) return call.responder->respond(bridge::Response::error(title.error()));
    auto kind = bridge::optional_arg<std::string>(call, "kind");
    if (!kind) return call.responder->respond(bridge::Response::error(kind.error()));
    auto buttons_value = bridge::optional_arg<nlohmann::json>(call, "buttons");
    if (!buttons_value)
      return call.responder->respond(bridge::Response::error(buttons_value.error()));
    auto buttons = buttons_from(*buttons_value);
    if (!buttons) return call.responder->respond(bridge::Response::error(buttons.error()));

    DialogRequest request;
    request.title = *title;
    request.message = *message;
    request.kind = kind_from(*kind);
    request.buttons = *buttons;
    const std::string product = m_app.context().package_info.name;
    // Called on the main thread: start the alert and answer when the user has.
    m_app.runtime().show_alert(
        alert_request_for(request, product),
        [responder = call.responder, set = *buttons](platform::AlertResponse response) {
          responder->respond(
              bridge::Response::json(answer_text(answer_from_response(set, response))));
        });
  }

 private:
  service::AppHandle m_app;
};

}  // namespace

// --- dialog -------------------------------------------------------------------------

platform::Status DialogService::initialize(service::AppHandle app) {
  m_app = app;
  m_module = std::make_shared<DialogModule>(app);
  return {};
}

std::shared_ptr<bridge::Module> DialogService::bridge_module() { return m_module; }

// --- updater ------------------------------------------------------------------------

UpdaterService::UpdaterService(platform::ProcessIdentity identity)
    : m_identity(std::move(identity)),
      m_settings(
          tl::unexpected(UpdateFailure{FailureKind::kSettings, "the updater is not set up"})) {}

platform::Status UpdaterService::initialize(service::AppHandle app) {
  const auto value = app.context().plugin_settings("updater");
  if (!value) return platform::fail("the updater has no settings");
  m_settings_json = *value;
  m_settings = read_update_settings(*value);
  if (!m_settings) return platform::fail(m_settings.error().message);
  m_runner = platform::make_privileged_runner();
  // The update thread asks its questions through the runtime's any-thread post(); the
  // runtime is taken here, on the main thread, where the handle may give it out.
  m_runtime = &app.runtime();
  return {};
}

std::string UpdaterService::about_line() const {
  std::string reason = updates_status(m_identity.executable).reason;
  if (!reason.empty() || !signed_list_required()) return reason;
  // A user kept on an old release by a server that answers nothing, or an old list, is
  // told so here (and in the tray menu); nothing else nags.
  return update_list_notice();
}

UpdateEnvironment UpdaterService::update_environment(service::AppHandle app) {
  UpdateEnvironment env;
  env.settings = m_settings;
  env.package_version = app.context().package_info.version;
  env.executable = m_identity.executable;
  env.download_folder = download_folder();
  // A package an earlier version left in the cache folder is not continued: the page's
  // process may have written there.
  if (auto earlier = earlier_download_folder()) {
    forget_download(*earlier);
    std::error_code ignored;
    std::filesystem::remove(*earlier / "download.lock", ignored);
    std::filesystem::remove(*earlier, ignored);
  }
  env.data_folder = program_data_folder();
  env.install_options = default_install_options(
      [app](std::function<void()> job) { return app.run_on_main(std::move(job)); }, *m_runner,
      m_identity.executable);
  env.ask = [runtime = m_runtime, app](const DialogRequest& request) {
    return ask_blocking(*runtime, request, app.context().package_info.name);
  };
  env.prepare_ask = [runtime = m_runtime, app](const DialogRequest& request) {
    auto question =
        std::make_shared<PreparedQuestion>(*runtime, request, app.context().package_info.name);
    return std::function<bool()>([question] { return question->ask(); });
  };
  env.restart = [app, identity = m_identity] {
    app.set_restart_on_exit();
    const bool delivered = app.run_on_main([app] { app.request_exit(kRestartExitCode); });
    if (!delivered) {
      // The loop is gone: the exit work (unless the loop did it as it ended) and the
      // relaunch are done from here.
      app.run_exit_work();
      relaunch(identity);
      std::_Exit(0);
    }
    // The main thread now ends the program; this thread never runs again.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  };
  return env;
}

FetchOutcome UpdaterService::fetch(const UpdateEnvironment& env) const {
  if (!env.settings) return tl::unexpected(env.settings.error());
  std::optional<SignedList> list;
  auto fetched = fetch_in_fetcher({.fetcher = m_identity.executable.parent_path() / kFetcherName,
                                   .settings = m_settings_json,
                                   .version = env.package_version,
                                   .executable = env.executable,
                                   .data_folder = env.data_folder,
                                   .download_folder = env.download_folder,
                                   .limits = {},
                                   .list = &list},
                                  *env.settings);
  if (!signed_list_required()) return fetched;
  // The fetcher's word on the list is not enough: this process checks it with its own key.
  return confirm_release_list(
      {.pubkey = env.settings->pubkey, .data_folder = env.data_folder, .now = list_clock()}, list,
      std::move(fetched));
}

bool run_update_for_app(UpdaterService& updater, service::AppHandle app) {
  const UpdateEnvironment env = updater.update_environment(app);
  return update_result(finish_update(env, updater.fetch(env)));
}

void relaunch(const platform::ProcessIdentity& identity) {
  // Both the main thread (after the loop) and the update thread (when the loop was gone as
  // "Restart" was answered) may get here in one run; only the first starts a program.
  static std::atomic<bool> relaunched{false};
  if (identity.executable.empty() || relaunched.exchange(true)) return;
  // After an installation that kept the old bundle, this program starts itself once more
  // (its own file, which is known to run) as the watcher that starts the new version and
  // puts the old one back if it fails. The watcher is a fresh process: nothing of this
  // one's threads or toolkit state comes along.
  if (auto watch = watch_arguments(identity.executable, identity.arguments)) {
    if (platform::spawn_self_detached(*watch)) return;
  }
  (void)platform::spawn_detached(identity.executable, identity.arguments);
}

void start_health_clock(service::AppHandle app, std::filesystem::path executable) {
  const auto probation = probation_time();
  std::thread([app, executable = std::move(executable), probation] {
    std::this_thread::sleep_for(probation);
    // Healthy means more than alive: the event loop answers and the main window exists.
    // A job that never runs (a hung loop) never reports.
    for (;;) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      const bool posted = app.run_on_main([app, done] {
        if (app.runtime().window("main") != nullptr) done->store(true);
      });
      if (!posted) return;
      for (int i = 0; i < 10 && !done->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done->load()) break;
    }
    report_healthy(executable);
  }).detach();
}

}  // namespace quenlo::update
