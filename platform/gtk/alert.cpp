// The native alert: a GTK message dialog that belongs to no window, is not modal and
// answers through its callback once, on the main thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/questions.h"
#include "platform/gtk/runtime_impl.h"

namespace quenlo::platform::gtk {

namespace {

// Response ids of the three buttons; GTK's own ids are negative.
constexpr int kDefaultId = 100;
constexpr int kAlternateId = 101;
constexpr int kOtherId = 102;

struct AlertState {
  std::function<void(AlertResponse)> done;
};

GtkMessageType message_type(AlertLevel level) {
  switch (level) {
    case AlertLevel::Warning:
      return GTK_MESSAGE_WARNING;
    case AlertLevel::Error:
      return GTK_MESSAGE_ERROR;
    case AlertLevel::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response_id, gpointer data) noexcept {
  guarded([&] {
    std::unique_ptr<AlertState> state(static_cast<AlertState*>(data));
    // The answer is given once: later signals of the dying dialog find no state.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    AlertResponse response = AlertResponse::Cancel;  // Escape, the close button
    if (response_id == kDefaultId) {
      response = AlertResponse::Default;
    }
    if (response_id == kAlternateId) {
      response = AlertResponse::Alternate;
    }
    if (response_id == kOtherId) {
      response = AlertResponse::Other;
    }
    // The waiting work runs from the loop, after the answer has been acted on.
    questions::answered();
    if (state->done) {
      state->done(response);
    }
  });
}

struct BuiltAlert {
  GtkWidget* dialog = nullptr;  // null when GTK could not make it
  GtkWidget* default_button = nullptr;
};

// The alert's dialog, its buttons in place, not shown.
BuiltAlert build_alert(const AlertRequest& request) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(request.level),
                             GTK_BUTTONS_NONE, "%s", request.title.c_str());
  if (dialog == nullptr) {
    return {};
  }
  if (!request.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             request.message.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  // Buttons run from left to right other, alternate, default: the default answer sits
  // at the trailing edge, where desktop alerts put it.
  if (request.other_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.other_label->c_str(), kOtherId);
  }
  if (request.alternate_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.alternate_label->c_str(), kAlternateId);
  }
  GtkWidget* default_button = gtk_dialog_add_button(
      GTK_DIALOG(dialog), request.default_label ? request.default_label->c_str() : "OK",
      kDefaultId);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kDefaultId);
  return {dialog, default_button};
}

// Puts a built alert on screen; its answer goes to `done`.
void present(const BuiltAlert& alert, std::function<void(AlertResponse)> done) {
  g_signal_connect(alert.dialog, "response", G_CALLBACK(on_response),
                   new AlertState{std::move(done)});
  gtk_widget_show_all(alert.dialog);
  questions::asked();
  // Return answers the focused button, so the default button takes the focus.
  gtk_widget_grab_focus(alert.default_button);
  gtk_window_present_with_time(GTK_WINDOW(alert.dialog), compat::focus_timestamp(alert.dialog));
}

class PreparedDialog final : public PreparedAlert {
 public:
  explicit PreparedDialog(BuiltAlert alert) : m_alert(alert) {}
  ~PreparedDialog() override {
    if (m_alert.dialog != nullptr) {
      gtk_widget_destroy(m_alert.dialog);
    }
  }
  PreparedDialog(const PreparedDialog&) = delete;
  PreparedDialog& operator=(const PreparedDialog&) = delete;

  void show(std::function<void(AlertResponse)> done) override {
    const BuiltAlert alert = std::exchange(m_alert, BuiltAlert{});
    if (alert.dialog == nullptr) {
      if (done) {
        done(AlertResponse::Failed);
      }
      return;
    }
    present(alert, std::move(done));
  }

 private:
  BuiltAlert m_alert;
};

}  // namespace

void RuntimeImpl::show_alert(AlertRequest request, std::function<void(AlertResponse)> done) {
  note_thread_use();
  const BuiltAlert alert = build_alert(request);
  if (alert.dialog == nullptr) {
    if (done) {
      done(AlertResponse::Failed);
    }
    return;
  }
  present(alert, std::move(done));
}

std::unique_ptr<PreparedAlert> RuntimeImpl::prepare_alert(AlertRequest request) {
  note_thread_use();
  const BuiltAlert alert = build_alert(request);
  if (alert.dialog == nullptr) {
    return nullptr;
  }
  // Realized now, so that its style, fonts and window are made here and showing it later
  // is little more than mapping it.
  gtk_widget_realize(alert.dialog);
  return std::make_unique<PreparedDialog>(alert);
}

std::optional<std::string> RuntimeImpl::default_handler_name(std::string_view scheme) {
  note_thread_use();
  const std::string name(scheme);
  if (name.empty()) {
    return std::nullopt;
  }
  // GIO's registry: the user's and the system's mimeapps.list and desktop entries with
  // x-scheme-handler/<scheme>, as every desktop application looks them up.
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(name.c_str());
  if (info == nullptr) {
    return std::nullopt;
  }
  const char* display = g_app_info_get_display_name(info);
  std::optional<std::string> result;
  if (display != nullptr && *display != '\0') {
    result = display;
  } else if (const char* plain = g_app_info_get_name(info); plain != nullptr && *plain != '\0') {
    result = plain;
  }
  g_object_unref(info);
  return result;
}

}  // namespace quenlo::platform::gtk
