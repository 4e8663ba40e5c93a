// What one window with one web view costs at least: a bare GTK window titled
// "Webview floor" whose only WebKitWebView shows
//   (default)  the program's embedded page in fixture mode (recorded answers,
//              no backend), served by the program's own scheme handler:
//              what bench_idle_rss holds the program's memory against;
//   --text     a page of a few lines of text in the dark theme, given as a
//              string: what bench_window_start holds the program's start
//              against, the web view's own time to readable text.
// Runs until killed.
#include "app/desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kFloorText = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Webview floor</title>
<style>html { background: #0e1116; color: #e6e9ee; font: 16px system-ui, sans-serif; } body { margin: 48px; }</style>
</head><body>
<h1>Welcome to the floor</h1>
<p>One window, one web view and this page: the least a start can cost.</p>
<p>Your notes, calendars and contacts live in vaults on your own server.</p>
<p>Nothing here reads a file, asks a server or runs a script.</p>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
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
  tarnelo::app::desktop::apply_rendering_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  if (text) {
    // The page's own background from the first frame, as the program does.
    GdkRGBA dark;
    if (gdk_rgba_parse(&dark, "#0E1116")) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &dark);
    GtkCssProvider* css = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(css, "window { background-color: #0E1116; }", -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (text) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kFloorText, "tarnelo-ui://localhost/");
  } else {
    const std::string page = std::string(tarnelo::app::desktop::kUiOrigin) + "/index.html?fixture=1";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
