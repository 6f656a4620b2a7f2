// The floor of the bridge benchmark: the least a WebKitGTK program needs to carry a call
// from a page to native code and back over a custom URL scheme. One GtkWindow with one
// WebKitWebView that trusts the build's development certificate for the service host, as
// quenlo-minimal-webkit does, plus the "ipc" scheme registered the way Quenlo registers
// it (secure and CORS-enabled). Its handler reads the request's body, then answers at once
// with status 200, a JSON "null" and the same response headers as Quenlo's bridge
// (content type, result header, and the CORS headers fetch() needs to read the answer).
// It checks nothing and has no page scripts: what Quenlo's bridge costs above this is
// the bridge's own. Its window has the size of Quenlo's.
//
//   quenlo-bare-scheme [--software] [--bridge-script] [URL [X Y]]
//
// --software draws on the processor, as Quenlo does on a machine without a GPU render node
// (the engine's hardware-acceleration policy "never", the DMA-BUF renderer off), so that
// both programs draw the same way.
// URL: default the build's start URL; X Y: where the window goes, so it can sit beside
// another. --bridge-script injects Quenlo's bridge script (with a fixed key the handler
// does not check), to time bridge calls on this transport; QUENLO_BARE_SETUP adds more of
// Quenlo's web view (below). Both serve to split the gap, not as the floor.
#include <gtk/gtk.h>
#include <quenlo/build_config.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/names.h"
#include "bridge/scripts.h"

namespace {

// Reads the request's body to its end, as any transport that carries a payload must.
gsize drain_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return 0;
  gsize total = 0;
  char buffer[16 * 1024];
  for (;;) {
    gsize read = 0;
    if (!g_input_stream_read_all(body, buffer, sizeof buffer, &read, nullptr, nullptr)) break;
    total += read;
    if (read < sizeof buffer) break;
  }
  g_object_unref(body);
  return total;
}

void answer(WebKitURISchemeRequest* request, guint status, const char* content_type,
            const char* result, const char* text) {
  const gsize length = std::strlen(text);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(text, static_cast<gssize>(length), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (content_type != nullptr) {
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type);
  }
  if (result != nullptr) soup_message_headers_append(headers, "Quenlo-Result", result);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Quenlo-Result");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

constexpr char kBenchKey[] = "AAAAAAAAAAAAAAAAAAAA";

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "POST") == 0) {
    drain_body(request);
    answer(request, 200, "application/json", "ok", "null");
  } else {
    answer(request, 200, nullptr, nullptr, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool software = false;
  for (int i = 1; i < argc; ++i) software = software || std::strcmp(argv[i], "--software") == 0;
  if (software) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("quenlo-bare-scheme: cannot open a display\n", stderr);
    return 1;
  }
  std::string url = std::string("https://") + quenlo::build::kServiceHost;
  if (quenlo::build::kServicePort[0] != '\0') {
    url += std::string(":") + quenlo::build::kServicePort;
  }
  url += "/";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--software") != 0) args.emplace_back(argv[i]);
  }
  bool with_script = false;
  if (!args.empty() && args[0] == "--bridge-script") {
    with_script = true;
    args.erase(args.begin());
  }
  if (!args.empty()) {
    url = args[0];
  }
  const bool placed = args.size() > 2;

  // QUENLO_BARE_SETUP (a diagnosis of the floor against the program): "context" gives the
  // view a context of its own with a website data manager on disk, as Quenlo's; "scripts"
  // adds Quenlo's other page scripts, its isolated world and its message handlers.
  const char* setup_env = std::getenv("QUENLO_BARE_SETUP");
  const std::string setup = setup_env != nullptr ? setup_env : "";
  WebKitWebContext* context = webkit_web_context_get_default();
  if (setup.find("context") != std::string::npos) {
    const std::string base = std::string(g_get_user_data_dir()) + "/bare";
    const std::string cookies = base + "/cookies.sqlite";
    g_mkdir_with_parents(base.c_str(), 0700);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                        (base + "/cache").c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context = webkit_web_context_new_with_website_data_manager(data);
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  }
  if (quenlo::build::kDevCertPem[0] != '\0') {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(quenlo::build::kDevCertPem, -1, &error);
    if (cert == nullptr) {
      std::fprintf(stderr, "quenlo-bare-scheme: bad development certificate: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, quenlo::build::kServiceHost);
    g_object_unref(cert);
  }
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quenlo bare scheme");
  // The size of Quenlo's window, so that both engines lay out and keep the same surface.
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  if (placed)
    gtk_window_move(GTK_WINDOW(window), std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (setup.find("scripts") != std::string::npos) {
    const auto add = [content](const std::string& source, const char* world) {
      WebKitUserScript* script =
          world != nullptr
              ? webkit_user_script_new_for_world(
                    source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add("window.addEventListener('keydown', function () {}, true);", nullptr);
    add(quenlo::bridge::drag_script(), nullptr);
    const std::string world(quenlo::bridge::kBridgeWorld);
    add(quenlo::bridge::forwarder_script(), world.c_str());
    webkit_user_content_manager_register_script_message_handler(content, "quenloKeySeen");
    webkit_user_content_manager_register_script_message_handler_in_world(
        content, std::string(quenlo::bridge::kMessageHandler).c_str(), world.c_str());
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  if (software) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (with_script) {
    const std::string source = quenlo::bridge::bridge_script(kBenchKey, "main", "main");
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
