// The floor of the start-up benchmark: the least a GTK program needs to show the
// service's start page in WebKit. One GtkWindow of 1440 x 900 with one WebKitWebView,
// trusting the build's development certificate for the service host exactly as Quenlo
// does, and nothing else. The end-to-end harness also uses it to test itself.
//
//   quenlo-minimal-webkit [--software] [--sandbox] [URL]     (default: the build's start URL)
//
// --software draws on the processor the way Quenlo does on a machine without a GPU render
// node (hardware acceleration off, no DMA-BUF renderer), so the bench can compare the two
// programs on the same drawing path. --sandbox runs the page in the engine's sandbox
// (bubblewrap), as Quenlo does where the sandbox can start: the floor to hold Quenlo against.
#include <gtk/gtk.h>
#include <quenlo/build_config.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  bool software = false;
  for (int i = 1; i < argc; ++i) {
    software = software || std::string(argv[i]) == "--software";
  }
  if (software) {
    // Before GTK starts its threads; the engine reads it when it makes the first view.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("quenlo-minimal-webkit: cannot open a display\n", stderr);
    return 1;
  }
  std::string url = std::string("https://") + quenlo::build::kServiceHost;
  if (quenlo::build::kServicePort[0] != '\0') {
    url += std::string(":") + quenlo::build::kServicePort;
  }
  url += "/";
  bool sandbox = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--sandbox") {
      sandbox = true;
    } else if (std::string(argv[i]) != "--software") {
      url = argv[i];
    }
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  if (sandbox) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  }
  if (quenlo::build::kDevCertPem[0] != '\0') {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(quenlo::build::kDevCertPem, -1, &error);
    if (cert == nullptr) {
      std::fprintf(stderr, "quenlo-minimal-webkit: bad development certificate: %s\n",
                   error->message);
      g_error_free(error);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, quenlo::build::kServiceHost);
    g_object_unref(cert);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quenlo minimal WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (software) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
