// The page's own dialogs (see script_dialogs.h). WebKit's default draws them inside the
// web view; here they are dialogs of the window, so that the desktop, the window manager
// and assistive tools see them as the window's questions.
#include "platform/gtk/script_dialogs.h"

#include <memory>
#include <string>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/questions.h"

namespace quenlo::platform::gtk::script_dialogs {

namespace {

// A page's text is cut here: a dialog is a question, not a document, and a page must not
// be able to make one the desktop cannot lay out.
constexpr size_t kMaxTextBytes = 4096;

// `text` as valid UTF-8 of at most kMaxTextBytes, cut at a character boundary.
std::string shown_text(const char* text) {
  if (text == nullptr) {
    return {};
  }
  GCharPtr valid(g_utf8_make_valid(text, -1));
  std::string out(valid ? valid.get() : "");
  if (out.size() > kMaxTextBytes) {
    const char* start = out.c_str();
    const char* cut = g_utf8_find_prev_char(start, start + kMaxTextBytes + 1);
    out.resize(cut != nullptr ? static_cast<size_t>(cut - start) : 0);
    out += "\u2026";
  }
  return out;
}

// The host of the page the view shows ("localhost"), for the dialog's title; the web
// view's own name for pages without one.
std::string page_host(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr) {
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
      std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
      g_uri_unref(parsed);
      if (!host.empty()) {
        return host;
      }
    }
  }
  return "This page";
}

// One open dialog: WebKit's request, held until the user answers.
struct Open {
  Open(WebKitScriptDialog* request, WebKitScriptDialogType type, WebKitWebView* view,
       LeaveWatch* watch)
      : request(webkit_script_dialog_ref(request)), type(type), watch(watch) {
    g_weak_ref_init(&this->view, view);
  }
  ~Open() {
    g_weak_ref_clear(&view);
    webkit_script_dialog_unref(request);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

  WebKitScriptDialog* request;
  WebKitScriptDialogType type;
  LeaveWatch* watch;
  GWeakRef view;
  GtkWidget* entry = nullptr;  // prompt() only
};

void on_response(GtkDialog* widget, gint response, gpointer data) noexcept {
  guarded([&] {
    std::unique_ptr<Open> open(static_cast<Open*>(data));
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (open->type) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->request, accepted ? TRUE : FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Without a text the page's prompt() returns null, as it must for Cancel.
        if (accepted && open->entry != nullptr) {
          webkit_script_dialog_prompt_set_text(open->request,
                                               gtk_entry_get_text(GTK_ENTRY(open->entry)));
        }
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    webkit_script_dialog_close(open->request);
    questions::answered();
    gtk_widget_destroy(GTK_WIDGET(widget));
    if (open->type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && open->watch != nullptr &&
        open->watch->answered) {
      open->watch->answered(accepted);
    }
    // The keyboard goes back to the page, as the question took it from there: without
    // this the first key after the answer is lost.
    if (GObjectPtr<GtkWidget> view{static_cast<GtkWidget*>(g_weak_ref_get(&open->view))}) {
      gtk_widget_grab_focus(view.get());
    }
  });
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request,
                          gpointer data) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    const std::string message = shown_text(webkit_script_dialog_get_message(request));
    const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    auto* watch = static_cast<LeaveWatch*>(data);
    if (leaving && watch != nullptr && watch->shown) {
      // Before the question is built: the window it belongs to may be hidden (a quit
      // from the tray) and is shown first.
      watch->shown();
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel)
                            ? GTK_WINDOW(toplevel)
                            : nullptr;

    const GtkMessageType kind = leaving                              ? GTK_MESSAGE_WARNING
                                : type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO
                                                                     : GTK_MESSAGE_QUESTION;
    // The page's text is shown as text, never read as markup.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), kind,
        GTK_BUTTONS_NONE, "%s", leaving ? "Leave this page?" : message.c_str());
    if (leaving) {
      // Engines no longer show a page's own text here: a page could word it to keep the
      // user from leaving.
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               "Changes you made may not be saved.");
    }
    const std::string title = leaving ? "Leave page?" : page_host(view) + " says";
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());

    auto open = std::make_unique<Open>(request, type, view, watch);
    switch (type) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK",
                               GTK_RESPONSE_OK, nullptr);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Stay on Page", GTK_RESPONSE_CANCEL,
                               "Leave Page", GTK_RESPONSE_OK, nullptr);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK",
                               GTK_RESPONSE_OK, nullptr);
        open->entry = gtk_entry_new();
        const std::string initial =
            shown_text(webkit_script_dialog_prompt_get_default_text(request));
        gtk_entry_set_text(GTK_ENTRY(open->entry), initial.c_str());
        // Return in the field answers OK, as in every prompt.
        gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), open->entry, FALSE, FALSE, 0);
        gtk_widget_show(open->entry);
        break;
      }
    }
    // Return answers the default button: OK, or Leave Page; Escape and the window's close
    // button answer Cancel (Stay on Page).
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open.release());
    gtk_widget_show(dialog);
    questions::asked();
    gtk_window_present_with_time(GTK_WINDOW(dialog), compat::focus_timestamp(dialog));
    return TRUE;
  });
}

}  // namespace

void attach(WebKitWebView* view, LeaveWatch* watch) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), watch);
}

}  // namespace quenlo::platform::gtk::script_dialogs
