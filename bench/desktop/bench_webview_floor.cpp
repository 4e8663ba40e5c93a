// What one window with one web view costs at least: a bare GTK window titled
// "Webview floor" whose only WebKitWebView shows the program's embedded page
// in fixture mode (recorded answers, no backend), served by the program's own
// scheme handler. Runs until killed; bench_idle_rss measures it.
#include "app/desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_webview_floor: no display\n");
    return 1;
  }
  // An ephemeral context: the floor keeps no storage of its own on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "tarnelo-ui", &tarnelo::app::desktop::serve_ui, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnelo-ui");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnelo-ui");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Webview floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const std::string page = std::string(tarnelo::app::desktop::kUiOrigin) + "/index.html?fixture=1";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
