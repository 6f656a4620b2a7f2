// The WebKitGTK web view behind platform::WebView: its own web context (persistent
// website data, pinned development certificate, custom URL schemes, downloads), the
// page scripts, script message handlers and the navigation policy. Private to
// platform/gtk/.
//
// Threads: main thread only, except the scheme responders, which may answer from any
// thread (the answer is carried to the main thread).
// Ownership: owns one reference to the view, its context and its content manager; the
// view widget itself belongs to the window it is packed into.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/gtk/load_failures.h"
#include "platform/gtk/script_dialogs.h"
#include "platform/webview.h"

namespace quenlo::platform::gtk {

class RuntimeImpl;

class WebViewImpl final : public WebView {
 public:
  static Result<std::unique_ptr<WebViewImpl>> create(RuntimeImpl& runtime, WebViewConfig config);
  ~WebViewImpl() override;
  WebViewImpl(const WebViewImpl&) = delete;
  WebViewImpl& operator=(const WebViewImpl&) = delete;

  const std::string& label() const override { return m_config.label; }
  std::string url() const override;
  Status load_url(std::string_view url) override;
  Status evaluate_script(std::string_view script) override;
  Status reload() override;
  Status go_back() override;
  Status go_forward() override;

  GtkWidget* widget() const { return GTK_WIDGET(m_view); }
  WebKitWebView* view() const { return m_view; }
  void execute_editing_command(const char* command);
  // One step of the page zoom, or back to the page's own size; the config's
  // on_zoom_changed hears of the new level.
  enum class Zoom { In, Out, Reset };
  void zoom(Zoom change);
  // The desktop's print dialog for the page, over the window the view is in.
  void print();
  // Whether the engine or this view can load `url` (false for zoommtg:, slack:, ...).
  bool can_show(const std::string& url) const;
  // Called with the key (DOM key value, lower case) of each keydown with Control, Alt or
  // Meta held, as soon as the page starts handling it: a sign the page is alive.
  void set_key_seen(std::function<void(const std::string& key)> seen) {
    m_key_seen = std::move(seen);
  }
  // Asks the page whether it may go, as a browser does when its window closes: the page's
  // beforeunload handlers run, and a page that asks gets the "Leave this page?" question.
  // `shown` runs when that question appears; `done` runs once, with true when the page
  // agreed or the user chose Leave Page (or the page did not answer within
  // kCloseAnswerMs and the question never came), false when the user chose Stay on Page.
  // A call while one is open is dropped (its `done` never runs): the open one goes on.
  void ask_to_close(std::function<void()> shown, std::function<void(bool go)> done);
  // Asks the page to leave its element full screen (document.exitFullscreen() from a
  // world of the program's own, which no page script can change).
  void leave_element_fullscreen();
  // How long a page's beforeunload handlers may run before the program stops waiting.
  static constexpr guint kCloseAnswerMs = 3000;

 private:
  struct SchemeEntry;
  struct MessageEntry;
  struct DownloadState;

  WebViewImpl(RuntimeImpl& runtime, WebViewConfig config);
  Status build();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer entry) noexcept;
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer entry) noexcept;
  static void on_key_seen(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action,
                              gpointer self) noexcept;
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason,
                                        gpointer self) noexcept;
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self) noexcept;
  static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                  gpointer self) noexcept;
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                                        gpointer state) noexcept;
  static void on_download_failed(WebKitDownload*, GError*, gpointer state) noexcept;
  static void on_download_finished(WebKitDownload*, gpointer state) noexcept;
  static gboolean on_history_button(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
  static gboolean on_user_press(GtkWidget*, GdkEvent* event, gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
  static void on_page_left(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) noexcept;
  static void on_close(WebKitWebView*, gpointer self) noexcept;
  static gboolean on_close_unanswered(gpointer self) noexcept;
  // A new-window request that posts a form: submits it in this view, with its method and
  // body, if the navigation policy lets it through. False for anything else.
  bool submit_in_main(WebKitNavigationAction* action);
  // Ends an open ask_to_close() with `go`; nothing when none is open.
  void close_answered(bool go);

  RuntimeImpl& m_runtime;
  WebViewConfig m_config;
  WebKitWebContext* m_context = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  WebKitWebView* m_view = nullptr;
  std::function<void(const std::string&)> m_key_seen;
  // The program's page for a page that failed; null without an on_load_failed handler.
  std::unique_ptr<LoadFailures> m_failures;
  // The leave question of the page, and an open ask_to_close().
  script_dialogs::LeaveWatch m_leave_watch;
  struct CloseQuestion {
    std::function<void()> shown;
    std::function<void(bool)> done;
    guint timer = 0;
  };
  std::optional<CloseQuestion> m_closing;
};

}  // namespace quenlo::platform::gtk
