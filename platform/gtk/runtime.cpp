#include <cassert>
#include <cstdlib>
#include <utility>

#include "platform/gtk/appearance.h"
#include "platform/gtk/backend.h"
#include "platform/gtk/glib_util.h"
#include "platform/gtk/questions.h"
#include "platform/gtk/rendering.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/window_impl.h"

namespace quenlo::platform::gtk {

namespace {

// The log writer installed when library logs are silenced: drops every line unless the
// user asked GLib for its diagnostics.
GLogWriterOutput drop_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                          gpointer) noexcept {
  static const bool wanted = g_getenv("G_MESSAGES_DEBUG") != nullptr;
  if (wanted) {
    return g_log_writer_default(level, fields, n_fields, nullptr);
  }
  return G_LOG_WRITER_HANDLED;
}

gboolean run_job(gpointer data) noexcept {
  guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

// What the launcher gave this process to bring its window forward with, read once before
// GTK starts: the xdg-activation token (Wayland), and whether there was a
// startup-notification id (X11), which GTK itself takes out of the environment and
// passes on.
struct LaunchTokens {
  std::string activation;
  bool startup_id = false;
};

LaunchTokens& launch_tokens() {
  static LaunchTokens tokens;
  return tokens;
}

void take_launch_tokens() {
  LaunchTokens& tokens = launch_tokens();
  const char* activation = g_getenv("XDG_ACTIVATION_TOKEN");
  tokens.activation =
      activation != nullptr && g_utf8_validate(activation, -1, nullptr) ? activation : "";
  const char* startup_id = g_getenv("DESKTOP_STARTUP_ID");
  tokens.startup_id = startup_id != nullptr && *startup_id != '\0';
  // A token is good for one activation: the programs this one starts (its web processes,
  // the browser a link opens in) must not take it over. The process is single-threaded
  // here.
  g_unsetenv("XDG_ACTIVATION_TOKEN");
}

// The program's GtkApplication. A second launch hands the running instance the launcher's
// activation token with its activate call (in the platform data, as GApplication does
// from GLib 2.76 on), so the desktop lets the running instance bring its window forward.
struct QuenloApplication {
  GtkApplication parent;
};
struct QuenloApplicationClass {
  GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(QuenloApplication, quenlo_application, GTK_TYPE_APPLICATION)

void quenlo_application_init(QuenloApplication*) {}

// In the second launch, before its call to the running instance.
void add_platform_data(GApplication* app, GVariantBuilder* builder) noexcept {
  G_APPLICATION_CLASS(quenlo_application_parent_class)->add_platform_data(app, builder);
  guarded([&] {
    const LaunchTokens& tokens = launch_tokens();
    if (tokens.activation.empty()) {
      return;
    }
    g_variant_builder_add(builder, "{sv}", "activation-token",
                          g_variant_new_string(tokens.activation.c_str()));
    // GTK 3 reads only "desktop-startup-id"; on Wayland it takes that as the token.
    if (!tokens.startup_id) {
      g_variant_builder_add(builder, "{sv}", "desktop-startup-id",
                            g_variant_new_string(tokens.activation.c_str()));
    }
  });
}

// In the running instance, before the activate call is handled (Reopen).
void before_emit(GApplication* app, GVariant* platform_data) noexcept {
  G_APPLICATION_CLASS(quenlo_application_parent_class)->before_emit(app, platform_data);
  guarded([&] {
    // GTK 3 has handed "desktop-startup-id" to GDK already; a launcher that sends only
    // the newer key gets the same.
    const gchar* token = nullptr;
    if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &token)) {
      return;
    }
    if (g_variant_lookup(platform_data, "activation-token", "&s", &token)) {
      compat::use_activation_token(gdk_display_get_default(), token);
    }
  });
}

void quenlo_application_class_init(QuenloApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = add_platform_data;
  G_APPLICATION_CLASS(klass)->before_emit = before_emit;
}

}  // namespace

Result<Launch> start(const RuntimeOptions& options) {
  compat::set_program_identity(options.application_id.c_str());
  take_launch_tokens();
  // The drawing path sets engine variables, which must happen while nothing else runs.
  rendering::prepare();
  // GLib accepts one writer per process and aborts on a second.
  static bool writer_installed = false;
  if (options.silence_library_logs && !writer_installed) {
    g_log_set_writer_func(drop_log, nullptr, nullptr);
    writer_installed = true;
  }
  // A Wayland session gets a Wayland client, with the desktop's scaling, input and
  // activation; X11 is the fallback. Only X11 lets a program place its windows, so a
  // user who wants the remembered position on a Wayland desktop starts the program with
  // GDK_BACKEND=x11 (through XWayland).
  gdk_set_allowed_backends("wayland,x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(display != nullptr && *display != '\0'
                    ? std::string("cannot open display ") + display
                    : std::string("cannot open display"));
  }
  compat::set_program_identity(options.application_id.c_str());
  // Windows without an icon of their own (dialogs) show the theme's icon of the same name.
  gtk_window_set_default_icon_name(options.application_id.c_str());

  if (!g_application_id_is_valid(options.application_id.c_str())) {
    return fail("invalid application id " + options.application_id);
  }
  auto* app = GTK_APPLICATION(
      g_object_new(quenlo_application_get_type(), "application-id", options.application_id.c_str(),
                   "flags", compat::kApplicationFlags | G_APPLICATION_HANDLES_OPEN, nullptr));
  GError* raw_error = nullptr;
  // Without a session bus GLib registers the application as a plain non-unique one.
  if (!g_application_register(G_APPLICATION(app), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    g_object_unref(app);
    return fail(error ? error->message : "the application could not be registered");
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // The running instance sees this as Reopen, or as Open with the link. The call is
    // queued on the bus connection, so flush it before this process goes away.
    if (!options.link.empty()) {
      // Bytes a bus message cannot carry (text that is not UTF-8) arrive percent-encoded,
      // and are judged there like any other part of the link.
      GObjectPtr<GFile> link(g_file_new_for_uri(options.link.c_str()));
      GFile* files[] = {link.get()};
      g_application_open(G_APPLICATION(app), files, 1, "");
    } else if (options.reopen_running) {
      g_application_activate(G_APPLICATION(app));
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
    return Launch{nullptr, true};
  }
  // The first window presented comes forward with the launcher's token (X11's
  // startup-notification id GTK handles itself).
  GdkDisplay* display = gdk_display_get_default();
  if (compat::is_wayland(display)) {
    compat::use_activation_token(display, launch_tokens().activation.c_str());
  }
  appearance::follow_desktop(g_application_get_dbus_connection(G_APPLICATION(app)));
  return Launch{std::make_unique<RuntimeImpl>(app), false};
}

RuntimeImpl::RuntimeImpl(GtkApplication* app)
    : m_app(app),
      m_loop(g_main_loop_new(nullptr, FALSE)),
      m_main_thread(std::this_thread::get_id()) {
  g_signal_connect(m_app, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(m_app, "open", G_CALLBACK(on_open), this);
}

RuntimeImpl::~RuntimeImpl() {
  m_accepting_jobs = false;
  g_signal_handlers_disconnect_by_data(m_app, this);
  // Windows are left to the process's end: tearing down web views while their helper
  // processes still talk to this one buys nothing.
  for (auto& window : m_windows) {
    (void)window.release();
  }
  g_main_loop_unref(m_loop);
  g_object_unref(m_app);
}

void RuntimeImpl::use_activation_token(const std::string& token) {
  note_thread_use();
  compat::use_activation_token(gdk_display_get_default(), token.c_str());
}

void RuntimeImpl::after_questions(std::function<void()> job) {
  note_thread_use();
  questions::after_answers(std::move(job));
}

Result<Window*> RuntimeImpl::create_window(WindowConfig config) {
  note_thread_use();
  if (window(config.label) != nullptr) {
    return fail("a window labelled " + config.label + " already exists");
  }
  auto created = WindowImpl::create(*this, std::move(config));
  if (!created) {
    return tl::unexpected(created.error());
  }
  m_windows.push_back(std::move(*created));
  return m_windows.back().get();
}

Window* RuntimeImpl::window(const std::string& label) {
  note_thread_use();
  for (auto& window : m_windows) {
    if (window->label() == label) {
      return window.get();
    }
  }
  return nullptr;
}

std::vector<Window*> RuntimeImpl::windows() {
  note_thread_use();
  std::vector<Window*> result;
  for (auto& window : m_windows) {
    result.push_back(window.get());
  }
  return result;
}

int RuntimeImpl::run(std::function<void()> on_ready, std::function<void(AppEvent&)> on_event) {
  note_thread_use();
  m_on_ready = std::move(on_ready);
  m_on_event = std::move(on_event);
  m_running = true;
  // The ready step runs as the loop's first work, so that everything it starts (the
  // window, posted jobs) already lives inside a running loop.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, this, nullptr);
  if (!m_quit_requested) {
    g_main_loop_run(m_loop);
  }
  AppEvent exit;
  exit.kind = AppEventKind::Exit;
  exit.exit_code = m_exit_code;
  deliver(exit);
  m_running = false;
  m_accepting_jobs = false;
  m_on_event = nullptr;
  release_instance();
  return m_exit_code;
}

void RuntimeImpl::release_instance() {
  // The program's name on the session bus marks the running instance; a launch that
  // finds it hands over to it and ends. Once the loop is over this process takes no more
  // hand-overs, so it gives the name up now, not when the process ends: an instance
  // started from here on (the relaunch after an update, a launch during the exit) must
  // become the running one instead of handing over to a process about to exit.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_app))) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
}

gboolean RuntimeImpl::on_loop_started(gpointer self) noexcept {
  guarded([&] {
    auto* runtime = static_cast<RuntimeImpl*>(self);
    if (runtime->m_on_ready) {
      runtime->m_on_ready();
    }
    if (runtime->m_quit_requested) {
      return;
    }
    AppEvent ready;
    ready.kind = AppEventKind::Ready;
    runtime->deliver(ready);
  });
  return G_SOURCE_REMOVE;
}

void RuntimeImpl::on_activate(GApplication*, gpointer self) noexcept {
  // Only another process of the program activates this one: this process never calls
  // g_application_activate on itself.
  guarded([&] {
    AppEvent reopen;
    reopen.kind = AppEventKind::Reopen;
    static_cast<RuntimeImpl*>(self)->deliver(reopen);
  });
}

void RuntimeImpl::on_open(GApplication*, GFile** files, gint n_files, gchar*,
                          gpointer self) noexcept {
  // Another process of the program was started with a link (a launcher's %u).
  guarded([&] {
    for (gint i = 0; i < n_files; ++i) {
      GCharPtr uri(g_file_get_uri(files[i]));
      AppEvent open;
      open.kind = AppEventKind::Open;
      open.link = uri ? uri.get() : "";
      static_cast<RuntimeImpl*>(self)->deliver(open);
    }
  });
}

bool RuntimeImpl::post(std::function<void()> job) {
  if (!m_accepting_jobs || !job) {
    return false;
  }
  // An idle source per job: sources of one priority run in the order they were
  // attached, which keeps posted work in order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::function<void()>(std::move(job)), delete_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

bool RuntimeImpl::run_on_main(std::function<void()> job) {
  if (on_main_thread()) {
    job();
    return true;
  }
  return post(std::move(job));
}

void RuntimeImpl::request_exit(int code) {
  if (!on_main_thread()) {
    post([this, code] { request_exit(code); });
    return;
  }
  AppEvent request;
  request.kind = AppEventKind::ExitRequested;
  request.exit_code = code;
  deliver(request);
  if (request.prevent_default) {
    return;
  }
  if (!m_running || !g_main_loop_is_running(m_loop)) {
    m_exit_code = code;
    m_quit_requested = true;
    return;
  }
  // Every way of quitting lets the pages answer first, as a browser does when its
  // window closes: a page with unsaved work asks, and Stay on Page keeps the program.
  if (m_leaving) {
    return;  // already asking; the first quit's answer decides
  }
  m_leaving = true;
  ask_next_page(0, code);
}

void RuntimeImpl::ask_next_page(size_t index, int code) {
  if (index >= m_windows.size()) {
    // The window state recorded at exit is the user's, and a page's full screen is not.
    for (auto& window : m_windows) {
      window->leave_page_fullscreen();
    }
    m_leaving = false;
    m_exit_code = code;
    g_main_loop_quit(m_loop);
    return;
  }
  WindowImpl* window = m_windows[index].get();
  window->webview_impl().ask_to_close(
      [window] {
        // The question is the window's: it comes forward for it, even from the tray.
        (void)window->show();
        (void)window->set_focus();
      },
      [this, index, code](bool go) {
        if (!go) {
          m_leaving = false;  // Stay on Page: the program goes on
          return;
        }
        ask_next_page(index + 1, code);
      });
}

bool RuntimeImpl::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

void RuntimeImpl::note_thread_use() const {
  if (on_main_thread()) return;
  ++m_thread_violations;
  assert(!"a main-thread-only runtime method was called from another thread");
}

void RuntimeImpl::deliver(AppEvent& event) {
  if (m_on_event) {
    m_on_event(event);
  }
}

WindowImpl* RuntimeImpl::active_window() {
  GtkWindow* active = gtk_application_get_active_window(m_app);
  for (auto& window : m_windows) {
    if (window->gtk_window() == active) {
      return window.get();
    }
  }
  // A window that was hidden is no longer active; the menu then acts on the first
  // visible window, if any.
  for (auto& window : m_windows) {
    if (gtk_widget_get_visible(GTK_WIDGET(window->gtk_window()))) {
      return window.get();
    }
  }
  return nullptr;
}

}  // namespace quenlo::platform::gtk
