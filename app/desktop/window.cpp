#include "app/desktop/window.hpp"

#include "app/desktop/main_thread.hpp"
#include "app/open_and_notify.hpp"
#include "app/desktop/assets.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/drafts.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/tray.hpp"
#include "app/intake.hpp"
#include "app/vaults/background.hpp"
#include "app/signin/sessions.hpp"
#include "base/codec.hpp"
#include "vaultstore/store.hpp"
#include "base/log.hpp"

#include <boost/url/parse.hpp>

#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <cstring>

namespace tarnelo::app::desktop {

namespace {

constexpr std::string_view kWindowLog = "tarnelo_lib::desktop";
constexpr const char* kLabelKey = "tarnelo-label";

GtkWindow* g_main_window = nullptr;  // main thread only
// What the event consumer reads from any thread; the main thread keeps them.
std::atomic<bool> g_mapped{false};
std::atomic<bool> g_iconified{false};
std::atomic<bool> g_active{false};
std::vector<WebKitWebView*> g_views;  // main thread only
// A drop from another program waiting for its data (main thread only).
GdkDragContext* g_external_drop = nullptr;
// Counts close requests and shows (main thread only): a close waits for the
// page's saves, and a show in the meantime keeps the window.
std::uint64_t g_close_turn = 0;

void finish_not_found(WebKitURISchemeRequest* request) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}


// One web context for the process, its storage under <data>/webview/ so that
// two data directories never share local storage or IndexedDB.
WebKitWebContext* web_context(const std::filesystem::path& data_dir) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  const std::filesystem::path base = data_dir / "webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                      (base / "cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "tarnelo-ui", &serve_ui, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Module scripts and workers need a secure, CORS-enabled scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnelo-ui");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnelo-ui");
  return context;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  switch (navigation_verdict(uri ? uri : "", clicked, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::Opener:
      webkit_policy_decision_ignore(decision);
      if (auto opened = open_with_desktop(uri); !opened)
        log::warn(kWindowLog, "link not opened", {{"error", opened.error().message}});
      break;
    case Navigation::Refuse:
      log::debug(kWindowLog, "navigation refused", {{"uri", std::string(uri ? uri : "")}});
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A permission request does not say which frame asks, so the view keeps
// whether its page has held any frame since it was committed: a script of
// an isolated world, in every frame but the top one, says so as the frame's
// document starts, before any script of the frame's own can ask for
// anything. The page's own scripts cannot reach that world.
constexpr const char* kFrameWorld = "tarnelo-frames";
constexpr const char* kFrameHandler = "tarneloFrame";
constexpr const char* kFrameSignal = "script-message-received::tarneloFrame";
constexpr const char* kFramesSeenKey = "tarnelo-frames-seen";
constexpr const char* kFrameScript =
    "if (window !== window.top) window.webkit.messageHandlers.tarneloFrame.postMessage(0);";

void on_frame_reported(WebKitUserContentManager*, JSCValue*, gpointer data) {
  g_object_set_data(G_OBJECT(data), kFramesSeenKey, GINT_TO_POINTER(1));
}

bool page_has_held_frames(WebKitWebView* view) { return g_object_get_data(G_OBJECT(view), kFramesSeenKey) != nullptr; }

void watch_frames(WebKitUserContentManager* content, WebKitWebView* view) {
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, kFrameSignal, G_CALLBACK(&on_frame_reported), view);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kFrameHandler, kFrameWorld);
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The camera (for QR codes) only for the top frame of the UI's own page:
  // not once the page has held a frame, which may be the one asking; not for
  // a page the view was led to; and no page a microphone or the screen.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (uri && on_ui_origin(uri) && !page_has_held_frames(view) &&
      webkit_user_media_permission_is_for_video_device(media) &&
      !webkit_user_media_permission_is_for_audio_device(media) &&
      !webkit_user_media_permission_is_for_display_device(media))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// Keys handed to the page since it was loaded: WebKit sends them to the web
// process one at a time, each after the last was taken, so on a busy machine
// a flush asked for now can reach the page before keys typed earlier. The
// flush tells the page how many to wait for.
constexpr const char* kKeysSentKey = "tarnelo-keys-sent";

gboolean on_key_to_page(GtkWidget* widget, GdkEvent*, gpointer) {
  auto sent = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kKeysSentKey));
  g_object_set_data(G_OBJECT(widget), kKeysSentKey, GSIZE_TO_POINTER(sent + 1));
  return FALSE;
}

// Set once the page has sent its first message: its key listener is in
// place from then on.
constexpr const char* kPageHeardKey = "tarnelo-page-heard";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) close_signin_sessions();
  if (event == WEBKIT_LOAD_COMMITTED) {
    g_object_set_data(G_OBJECT(view), kKeysSentKey, nullptr);
    g_object_set_data(G_OBJECT(view), kPageHeardKey, nullptr);
  }
  // A new page starts without frames; reports of the old page's frames that
  // come later only keep the camera off until the next page.
  if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), kFramesSeenKey, nullptr);
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// A drop from another program (no source widget in this process) carrying
// file URIs goes to the intake; drags inside the page stay the page's.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return FALSE;
  g_external_drop = context;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer) {
  if (context != g_external_drop) return;
  g_external_drop = nullptr;
  const guchar* text = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  if (text && length > 0) handle_dropped_uris(std::string(reinterpret_cast<const char*>(text), length).c_str());
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  SharedState state = managed_state();
  if (!state) return FALSE;
  // Catches files changed outside the program while it was in the background.
  platform::runtime::worker_pool().post([state] {
    std::vector<Ulid> open;
    state->copies.read([&](const auto& copies) {
      for (const auto& [id, copy] : copies) open.push_back(id);
    });
    log::debug(kWindowLog, "window focused; rescanning the open copies", {{"copies", open.size()}});
    for (const Ulid& id : open)
      if (state->stores) (void)state->stores->rescan_store(contracts::VaultId{id});
  });
  return FALSE;
}

void on_view_destroyed(WebKitWebView* view, gpointer) {
  g_views.erase(std::remove(g_views.begin(), g_views.end(), view), g_views.end());
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  g_mapped = true;
  return FALSE;
}

gboolean on_unmapped(GtkWidget*, GdkEvent*, gpointer) {
  g_mapped = false;
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  g_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_active_changed(GObject* window, GParamSpec*, gpointer) {
  g_active = gtk_window_is_active(GTK_WINDOW(window));
}

// No page listens until the next one asks for app_info: the intake holds
// its links and captures meanwhile.
void page_gone(const SharedState& state) {
  std::lock_guard l(state->pending_intake_mutex);
  state->intake_ready = false;
  ++state->page_generation;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
  }
  return "unknown";
}

// When the page's process ended last, and how long its load waited (main
// thread only).
std::chrono::steady_clock::time_point g_last_page_end{};
std::chrono::milliseconds g_page_restart_wait{0};
// Between a page's end and its next load: there is no page to ask.
bool g_page_stopped = false;

struct StoppedPage {
  WebKitWebView* view;  // a reference of its own
  std::string uri;      // where it is loaded again
};

gboolean reload_stopped_page(gpointer data) {
  std::unique_ptr<StoppedPage> stopped(static_cast<StoppedPage*>(data));
  g_page_stopped = false;
  if (std::find(g_views.begin(), g_views.end(), stopped->view) != g_views.end())
    webkit_web_view_load_uri(stopped->view, stopped->uri.c_str());
  g_object_unref(stopped->view);
  return G_SOURCE_REMOVE;
}

// The web process behind a view ended (a crash, the system's memory
// pressure, a driver): the window stays, and its page is loaded again in the
// route it showed, told that it was restarted.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const auto now = std::chrono::steady_clock::now();
  const bool first = g_last_page_end == std::chrono::steady_clock::time_point{};
  g_page_restart_wait = page_restart_wait(first ? std::chrono::hours(1) : now - g_last_page_end, g_page_restart_wait);
  g_last_page_end = now;
  g_page_stopped = true;
  mark_drafts_of_stopped_page();
  log::warn(kWindowLog, "the window's page stopped; loading it again",
            {{"reason", std::string(termination_reason(reason))}, {"waitMs", g_page_restart_wait.count()}});
  if (SharedState state = managed_state()) page_gone(state);
  // Read now: the view may forget its page's address once it loads again.
  const char* uri = webkit_web_view_get_uri(view);
  auto* stopped = new StoppedPage{WEBKIT_WEB_VIEW(g_object_ref(view)), restarted_page_uri(uri ? uri : "")};
  g_timeout_add(static_cast<guint>(g_page_restart_wait.count()), &reload_stopped_page, stopped);
}

void on_main_destroyed(GtkWidget* widget, gpointer) {
  if (reinterpret_cast<GtkWindow*>(widget) == g_main_window) {
    g_main_window = nullptr;
    g_mapped = g_iconified = g_active = false;
  }
  close_signin_sessions();
  SharedState state = managed_state();
  if (!state) return;
  log::info(kWindowLog, "window closed; syncing in the background");
  page_gone(state);
  if (state->pause.quitting || registry_snapshot(*state).close_notice_shown) return;
  // The flag first: the notice shows at most once per data directory even
  // when showing it fails.
  update_registry_or_log(*state, "close notice shown", [](Prefs& p) { p.close_notice_shown = true; });
  platform::runtime::worker_pool().post([] {
    (void)show_notification("Tarnelo is still running", "Tarnelo keeps syncing. Quit is in the tray icon's menu.",
                            std::nullopt);
  });
}

// The page's own saves, asked for before its window goes: what was typed in
// the moments before a close or a quit is still in the editor's autosave
// delay. The page answers once its saves are on disk.
constexpr const char* kFlushScript =
    "const flush = window.tarnelo && window.tarnelo.flush;"
    " if (typeof flush !== 'function') return null;"
    " return (await flush({ keys })) === true;";

struct PageFlush {
  std::function<void(PageSave)> done;
  GCancellable* cancel = nullptr;
  guint timer = 0;
  bool finished = false;
  int holders = 2;  // the script's answer and the timer
};

void release_flush(PageFlush* f) {
  if (--f->holders > 0) return;
  g_object_unref(f->cancel);
  delete f;
}

void finish_flush(PageFlush* f, PageSave outcome) {
  if (f->finished) return;
  f->finished = true;
  auto done = std::move(f->done);
  if (done) done(outcome);
}

void on_flush_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<PageFlush*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // false: the page holds text it could not write; anything else (no
  // flush, a script error) is no answer.
  PageSave outcome = PageSave::NoAnswer;
  if (value) {
    if (jsc_value_is_boolean(value)) outcome = jsc_value_to_boolean(value) ? PageSave::Saved : PageSave::Unsaved;
    g_object_unref(value);
  }
  if (error) {
    outcome = PageSave::NoAnswer;
    if (!f->finished) log::warn(kWindowLog, "the page's saves not confirmed", {{"error", std::string(error->message)}});
    g_error_free(error);
  } else if (outcome == PageSave::Unsaved && !f->finished) {
    log::warn(kWindowLog, "the page's saves not confirmed", {{"error", "the page kept unsaved text"}});
  } else if (outcome == PageSave::NoAnswer && !f->finished) {
    log::warn(kWindowLog, "the page's saves not confirmed", {{"error", "the page did not answer"}});
  }
  if (f->timer) {
    g_source_remove(f->timer);
    f->timer = 0;
    release_flush(f);
  }
  finish_flush(f, outcome);
  release_flush(f);
}

gboolean on_flush_late(gpointer data) {
  auto* f = static_cast<PageFlush*>(data);
  f->timer = 0;
  if (!f->finished) log::warn(kWindowLog, "the page's saves not confirmed", {{"error", "no answer in time"}});
  finish_flush(f, PageSave::NoAnswer);
  g_cancellable_cancel(f->cancel);
  release_flush(f);
  return G_SOURCE_REMOVE;
}

// A close: the window goes from the screen at once and its page saves what
// it holds before the window is destroyed. A page that says its text could
// not be written (a conflict, a failing disk) keeps its window, hidden: the
// next opening shows that text with its error instead of a new page without
// it. With no tray to bring the program back, the close is a quit instead
// (which saves the same way).
gboolean on_close_request(GtkWidget* widget, GdkEvent*, gpointer) {
  SharedState state = managed_state();
  if (state && !state->pause.quitting.load() && !tray_icon_reachable()) {
    log::info(kWindowLog, "window closed with no tray icon to reopen it; quitting");
    quit_after_sync(*state);
    return TRUE;
  }
  const std::uint64_t turn = ++g_close_turn;
  gtk_widget_hide(widget);
  flush_page(kPageFlushLimit, [widget, turn](PageSave outcome) {
    if (turn != g_close_turn || GTK_WIDGET(g_main_window) != widget) return;
    if (outcome == PageSave::Unsaved) {
      log::warn(kWindowLog, "window kept hidden: its page holds text it could not save");
      return;
    }
    gtk_widget_destroy(widget);
  });
  return TRUE;
}

// A show asked for outside any input event (a tray activation over D-Bus, a
// link from a second start) has no event time; with none, a window manager
// may treat the request as older than the last click and refuse the focus.
// The X server's current time stands in for it.
void present_now(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gtk_get_current_event_time() == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
    return;
  }
#endif
  gtk_window_present(window);
}

gboolean show_on_main(gpointer) {
  require_main_thread("show the window");
  if (GtkWindow* window = main_window()) {
    ++g_close_turn;  // a close waiting for the page's saves keeps the window
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    present_now(window);
    return G_SOURCE_REMOVE;
  }
  if (!build_main_window(app_handle())) log::warn(kWindowLog, "window not built", {{"error", "no application"}});
  return G_SOURCE_REMOVE;
}

}  // namespace

void serve_ui(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = on_ui_origin(uri ? uri : "") && path ? find_embedded(path) : std::nullopt;
  if (!file) return finish_not_found(request);
  auto bytes = inflate(*file);
  if (!bytes) {
    log::warn(kWindowLog, "page file not served", {{"error", bytes.error()}});
    return finish_not_found(request);
  }
  // The page comes in the user's theme from its first frame: its own style
  // is dark until the script has read the settings, which painted a light
  // user's window dark before it turned light.
  if (file->path == "/index.html")
    if (SharedState state = managed_state())
      *bytes = page_in_theme(std::move(*bytes), state_start_theme(*state));
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, std::string(file->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(file->mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

bool gpu_compositing_available(const std::filesystem::path& dri, bool software_gl_asked) {
  if (software_gl_asked) return false;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dri, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void apply_rendering_policy(WebKitSettings* settings) {
  // Read as Mesa reads it.
  std::string software = std::getenv("LIBGL_ALWAYS_SOFTWARE") ? std::getenv("LIBGL_ALWAYS_SOFTWARE") : "";
  std::transform(software.begin(), software.end(), software.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool asked = software == "1" || software == "true" || software == "yes" || software == "y";
  if (!gpu_compositing_available("/dev/dri", asked))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

std::string start_page() {
  const char* fixture = std::getenv("TARNELO_FIXTURE");
  if (fixture && std::strcmp(fixture, "1") == 0) return "index.html?fixture=1";
  return "index.html";
}

std::chrono::milliseconds page_restart_wait(std::chrono::steady_clock::duration since_last_end,
                                            std::chrono::milliseconds last_wait) {
  using std::chrono::milliseconds;
  if (since_last_end > std::chrono::seconds(60)) return milliseconds(0);
  return std::min(kPageRestartWaitMax, std::max(milliseconds(1000), 2 * last_wait));
}

std::string restarted_page_uri(std::string_view current) {
  std::string uri(kUiOrigin);
  uri += '/';
  uri += start_page();
  uri += uri.find('?') == std::string::npos ? "?restarted=1" : "&restarted=1";
  // The route the page showed lives in the fragment of its address.
  if (on_ui_origin(current))
    if (auto hash = current.find('#'); hash != std::string_view::npos) uri += current.substr(hash);
  return uri;
}

std::string page_in_theme(std::string html, std::string_view theme) {
  constexpr std::string_view root = "<html lang=\"en\">";
  if (auto at = html.find(root); at != std::string::npos)
    html.replace(at, root.size(), "<html lang=\"en\" data-theme=\"" + std::string(theme) + "\">");
  return html;
}

namespace {

constexpr const char* kBackgroundCss = "tarnelo-background-css";

void paint_background(GtkWidget* window, WebKitWebView* view, std::string_view colour) {
  const std::string text(colour);
  GdkRGBA rgba;
  if (gdk_rgba_parse(&rgba, text.c_str())) {
    webkit_web_view_set_background_color(view, &rgba);
    // The native window's own background: the X server fills it from the
    // moment it maps, before GTK's first draw, so a slow start shows the
    // theme and not black.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GdkWindow* native = gtk_widget_get_window(window)) gdk_window_set_background_rgba(native, &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  auto* css = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), kBackgroundCss));
  if (!css) {
    css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), kBackgroundCss, css, g_object_unref);
  }
  const std::string rule = "window { background-color: " + text + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
}

}  // namespace

void repaint_start_background() {
  require_main_thread("repaint the window");
  SharedState state = managed_state();
  if (!g_main_window || !state) return;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_main_window)));
  if (view) paint_background(GTK_WIDGET(g_main_window), view, theme_background(state_start_theme(*state)));
}

bool on_ui_origin(std::string_view uri) {
  // The page keeps its route in the fragment: a fragment does not change the origin.
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return false;
  return parsed->scheme() == "tarnelo-ui" && parsed->has_authority() && !parsed->has_userinfo() &&
         !parsed->has_port() && parsed->host() == "localhost";
}

Navigation navigation_verdict(std::string_view uri, bool link_clicked, bool new_window) {
  if (!new_window && on_ui_origin(uri)) return Navigation::Allow;
  if (link_clicked) {
    auto parsed = boost::urls::parse_absolute_uri(uri);
    if (parsed) {
      const auto scheme = parsed->scheme_id();
      if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) return Navigation::Opener;
      if (parsed->scheme() == "mailto") return Navigation::Opener;
    }
  }
  return Navigation::Refuse;
}

void show_main_window() { g_main_context_invoke(nullptr, &show_on_main, nullptr); }

namespace {
gboolean hide_on_main(gpointer) {
  require_main_thread("hide the window");
  if (GtkWindow* window = main_window()) gtk_widget_hide(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}
}  // namespace

void hide_main_window() { g_main_context_invoke(nullptr, &hide_on_main, nullptr); }

WindowState window_state() {
  if (!g_mapped || g_iconified) return WindowState::Away;
  return g_active ? WindowState::InFront : WindowState::Open;
}

GtkWindow* main_window() { return g_main_window; }

const std::vector<WebKitWebView*>& live_webviews() { return g_views; }

namespace {

struct StartWork {
  std::vector<std::function<void()>> waiting;  // main thread only
  bool page_asked = false;
};
StartWork& start_work() {
  static StartWork w;
  return w;
}

gboolean run_start_work(gpointer) {
  auto work = std::move(start_work().waiting);
  start_work().waiting.clear();
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void after_page_starts(std::function<void()> work, std::chrono::milliseconds limit) {
  require_main_thread("defer start-up work");
  if (start_work().page_asked) return work();
  start_work().waiting.push_back(std::move(work));
  g_timeout_add(static_cast<guint>(limit.count()), &run_start_work, nullptr);
}

void page_started() {
  g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
    if (start_work().page_asked) return G_SOURCE_REMOVE;
    start_work().page_asked = true;
    // After what the page's first answers set going on the main thread.
    g_idle_add_full(G_PRIORITY_LOW, &run_start_work, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

GtkWindow* build_main_window(GtkApplication* app) {
  require_main_thread("build the window");
  SharedState state = managed_state();
  if (!app || !state) return nullptr;
  WebKitWebContext* context = web_context(state->data_dir);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  apply_rendering_policy(settings);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  install_bridge(content, view);
  watch_frames(content, view);
  g_object_unref(content);

  GtkWidget* window = gtk_application_window_new(app);
  g_object_set_data(G_OBJECT(window), kLabelKey, const_cast<char*>("main"));
  gtk_window_set_title(GTK_WINDOW(window), "Tarnelo");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(&on_key_to_page), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_drag_data_received), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(&on_view_destroyed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_focus_in), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(&on_close_request), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_main_destroyed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(&on_mapped), nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&on_unmapped), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&on_window_state), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&on_active_changed), nullptr);
  g_views.push_back(view);
  g_main_window = GTK_WINDOW(window);

  std::string page(kUiOrigin);
  page += '/';
  page += start_page();
  webkit_web_view_load_uri(view, page.c_str());
  // The theme's background from the first frame, not white until the page
  // paints; realized first, so its native window carries it when it maps.
  gtk_widget_realize(window);
  paint_background(window, view, theme_background(state_start_theme(*state)));
  gtk_widget_show_all(window);
  present_now(GTK_WINDOW(window));
  return GTK_WINDOW(window);
}

void handle_dropped_uris(const char* uri_list) {
  SharedState state = managed_state();
  if (!state || !uri_list) return;
  std::vector<std::filesystem::path> paths;
  gchar** uris = g_uri_list_extract_uris(uri_list);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) paths.emplace_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  intake_worker().post([state, paths = std::move(paths)] {
    for (const auto& p : paths) intake_file(*state, p);
  });
}

namespace {

using FolderSender = platform::runtime::OneShot<std::optional<std::string>>::Sender;

void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderSender> reply(static_cast<FolderSender*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) folder = path;
    g_free(path);
  }
  reply->send(std::move(folder));
  g_object_unref(dialog);
}

gboolean show_folder_picker(gpointer data) {
  require_main_thread("show the folder picker");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Choose a folder", main_window(),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
  // Left to itself GTK's own chooser opens on its list of recent files, where
  // a typed path and Enter choose nothing; from a folder they choose the
  // typed folder (a new one inside an existing folder too: the dialog makes
  // it). A file, or a path under a missing folder, gets the dialog's own
  // message and no answer.
  if (const gchar* home = g_get_home_dir(); home && g_file_test(home, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), home);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_folder_chosen), data);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

void pick_folder_on_desktop(FolderSender reply) {
  g_main_context_invoke(nullptr, &show_folder_picker, new FolderSender(std::move(reply)));
}

void close_signin_sessions() {
  if (SharedState state = managed_state()) signin::signin_sessions_close_all(*signin::sessions_of(*state), state->signin_tasks);
}

void page_heard_from(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kPageHeardKey)) return;
  // Keys handed over before the page could count them (while it loaded, or
  // while its process was gone) never reach it: a flush waits for none of them.
  g_object_set_data(G_OBJECT(view), kKeysSentKey, nullptr);
  g_object_set_data(G_OBJECT(view), kPageHeardKey, GINT_TO_POINTER(1));
}

void flush_page(std::chrono::milliseconds limit, std::function<void(PageSave)> done) {
  WebKitWebView* view = g_main_window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_main_window))) : nullptr;
  // Text a stopped page left with the shell is unsaved until the page loaded
  // next has it restored or discarded, whatever that page answers itself.
  auto outcome_with_kept = [done = std::move(done)](PageSave outcome) {
    if (outcome != PageSave::Unsaved && holds_text_of_stopped_page()) {
      log::warn(kWindowLog, "the page's saves not confirmed",
                {{"error", "text of a page that stopped is kept, neither restored nor discarded"}});
      outcome = PageSave::Unsaved;
    }
    if (done) done(outcome);
  };
  if (!view) {
    outcome_with_kept(PageSave::Saved);
    return;
  }
  if (g_page_stopped) {
    if (!holds_text_of_stopped_page())
      log::warn(kWindowLog, "the page's saves not confirmed", {{"error", "the page had stopped and is not loaded yet"}});
    outcome_with_kept(PageSave::NoAnswer);
    return;
  }
  auto* f = new PageFlush{std::move(outcome_with_kept), g_cancellable_new()};
  f->timer = g_timeout_add(static_cast<guint>(limit.count()), &on_flush_late, f);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  const auto keys = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(view), kKeysSentKey));
  g_variant_builder_add(&args, "{sv}", "keys", g_variant_new_double(static_cast<double>(keys)));
  webkit_web_view_call_async_javascript_function(view, kFlushScript, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 f->cancel, &on_flush_answered, f);
}

namespace {
struct FlushWait {
  std::chrono::milliseconds limit;
  platform::runtime::OneShot<PageSave>::Sender reply;
};
gboolean flush_on_main(gpointer data) {
  require_main_thread("flush the page");
  auto wait = std::shared_ptr<FlushWait>(static_cast<FlushWait*>(data));
  flush_page(wait->limit, [wait](PageSave outcome) { wait->reply.send(outcome); });
  return G_SOURCE_REMOVE;
}

struct SettleWait {
  bool may_ask;
  PageSave outcome;
  platform::runtime::OneShot<bool>::Sender reply;
};

bool settle_on_main_now(bool may_ask, PageSave outcome) {
  const auto drafts = kept_drafts();
  // A page that did not answer and left nothing with the shell has nothing
  // known to lose.
  if (drafts.empty() && outcome != PageSave::Unsaved) return true;
  if (may_ask) return false;
  SharedState state = managed_state();
  if (!state) return true;
  auto written = write_recovery_file(state->data_dir);
  if (!written)
    log::warn(kWindowLog, "unsaved text not kept for the next start", {{"error", written.error()}});
  else if (*written)
    log::warn(kWindowLog, "unsaved text kept for the next start",
              {{"file", (*written)->string()}, {"drafts", drafts.size()}});
  else
    log::warn(kWindowLog, "unsaved text not kept for the next start", {{"error", "the page sent none"}});
  return true;
}

gboolean settle_on_main(gpointer data) {
  auto wait = std::unique_ptr<SettleWait>(static_cast<SettleWait*>(data));
  wait->reply.send(settle_on_main_now(wait->may_ask, wait->outcome));
  return G_SOURCE_REMOVE;
}

GtkWidget* g_ask_dialog = nullptr;  // main thread only

void on_ask_answered(GtkDialog* dialog, gint response, gpointer) {
  g_ask_dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != GTK_RESPONSE_ACCEPT) {
    log::info(kWindowLog, "quit given up: a note is not saved");
    return;
  }
  if (SharedState state = managed_state()) quit_after_sync(*state, QuitCause::Confirmed);
}

std::string unsaved_names() {
  std::string names;
  const auto drafts = kept_drafts();
  for (std::size_t i = 0; i < drafts.size() && i < 3; ++i) {
    if (!names.empty()) names += ", ";
    names += "\u201C" + drafts[i].path + "\u201D";
  }
  if (drafts.size() > 3) names += " and " + std::to_string(drafts.size() - 3) + " more";
  return names;
}

gboolean ask_on_main(gpointer) {
  require_main_thread("ask about the unsaved note");
  if (g_ask_dialog) {
    gtk_window_present(GTK_WINDOW(g_ask_dialog));
    return G_SOURCE_REMOVE;
  }
  // The note and its error in the window, the question over it.
  show_on_main(nullptr);
  GtkWindow* parent = main_window();
  const std::string names = unsaved_names();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s",
                                             names.empty() ? "A note is not saved" : ("Not saved: " + names).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Tarnelo could not write it, and its text is only in the window. Keep Tarnelo open to copy it or try "
      "again, or quit: Tarnelo keeps the text and offers it back at the next start.");
  gtk_window_set_title(GTK_WINDOW(dialog), "A note is not saved");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Keep Tarnelo open", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_ask_answered), nullptr);
  g_ask_dialog = dialog;
  gtk_widget_show_all(dialog);
  present_now(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}
}  // namespace

PageSave flush_page_and_wait(std::chrono::milliseconds limit) {
  auto [sender, receiver] = platform::runtime::OneShot<PageSave>::make();
  g_main_context_invoke(nullptr, &flush_on_main, new FlushWait{limit, std::move(sender)});
  // The page's own bound, and a little for the main loop to get to it.
  return receiver.recv({}, limit + std::chrono::seconds(2)).value_or(PageSave::NoAnswer);
}

bool settle_unsaved_text_for_quit(bool may_ask, PageSave outcome) {
  if (outcome == PageSave::Saved) return true;
  if (on_main_thread()) return settle_on_main_now(may_ask, outcome);
  auto [sender, receiver] = platform::runtime::OneShot<bool>::make();
  g_main_context_invoke(nullptr, &settle_on_main, new SettleWait{may_ask, outcome, std::move(sender)});
  // A main loop that does not get to it leaves nothing to ask with: go on.
  return receiver.recv({}, std::chrono::seconds(10)).value_or(true);
}

void ask_before_losing_text_on_desktop() { g_main_context_invoke(nullptr, &ask_on_main, nullptr); }

}  // namespace tarnelo::app::desktop
