// The main window "main": one GtkApplicationWindow holding the webview that
// shows the embedded UI from tarnelo-ui://localhost/. Built on demand, destroyed
// when closed (the program stays alive), built anew (loading the page anew)
// by the next show_main_window. Everything here runs on the main thread except
// show_main_window, which posts there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/desktop/look.hpp"
#include "app/state/prefs.hpp"
#include "runtime/channels.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app::desktop {

inline constexpr std::string_view kUiOrigin = "tarnelo-ui://localhost";

// Posts to the main loop, which looks the window up and restores it or
// builds it; two calls never build two windows. A close asks the page to
// save first (flush_page) with the window already off the screen, and
// destroys the window then, unless the page kept text it could not write; a
// show meanwhile keeps it.
void show_main_window();
// Posts to the main loop, which hides the window when there is one.
void hide_main_window();
// Read on any thread: in front (mapped, not minimized, focused), open
// (mapped, not minimized), or away (no window, hidden or minimized). The
// values are the event consumer's.
enum class WindowState { Away = 0, Open = 1, InFront = 2 };
WindowState window_state();
// The window labelled "main", or null (never built, or destroyed).
GtkWindow* main_window();
// Builds the window and its webview; null when there is no application.
GtkWindow* build_main_window(GtkApplication* app);
// Runs `work` on the main thread once the page of the window has asked for
// `app_info` (its script runs and listens), or after `limit` when it has not
// by then: start-up work the window does not need gives the cores to the
// web view's first frame. Main thread.
void after_page_starts(std::function<void()> work, std::chrono::milliseconds limit);
// Called by the bridge when the page asks for `app_info` (any thread).
void page_started();
// Every webview alive now (main thread).
const std::vector<WebKitWebView*>& live_webviews();

// The tarnelo-ui scheme's handler: the embedded file for the request's path
// with its type and the page's content-security policy, or not found.
void serve_ui(WebKitURISchemeRequest* request, gpointer unused);

// Whether WebKit can composite the page on a GPU: a DRM render node
// ("renderD…") in `dri` and no software GL asked for (LIBGL_ALWAYS_SOFTWARE).
// Without one, compositing runs through software GL, which cost the first
// text about a quarter of a second and drew nothing better.
bool gpu_compositing_available(const std::filesystem::path& dri, bool software_gl_asked);
// The window's web view settings for drawing: without a GPU, no compositing
// (WebGL still works); with one, WebKit's own choice. The bench floor uses it
// too, so that it measures the web view the program shows.
void apply_rendering_policy(WebKitSettings* settings);

// "index.html", or "index.html?fixture=1" when TARNELO_FIXTURE is exactly "1".
std::string start_page();
// How long a page whose web process ended waits before it is loaded again:
// at once, unless the one before ended within the minute, then a second,
// doubling to a minute: a page that ends at every start never keeps the
// cores busy in a loop.
inline constexpr std::chrono::milliseconds kPageRestartWaitMax{60000};
std::chrono::milliseconds page_restart_wait(std::chrono::steady_clock::duration since_last_end,
                                            std::chrono::milliseconds last_wait);
// The address a page whose web process ended is loaded again at: the start
// page marked "restarted=1", in the route (the fragment) of `current` when
// that is a page of the UI's own origin.
std::string restarted_page_uri(std::string_view current);

// The embedded index.html as a start in `theme` ("dark" or "light") serves
// it: its root element already in that theme (data-theme), which the page's
// script keeps until the settings say otherwise.
std::string page_in_theme(std::string html, std::string_view theme);
// Paints the main window and its web view in the start theme's background
// again, after the desktop's light or dark preference changed.
void repaint_start_background();

// What becomes of a navigation the page or the user starts.
enum class Navigation { Allow, Opener, Refuse };
// Main-frame navigations stay on the UI's origin; clicked http, https and
// mailto links go to the desktop's opener; everything else, and every new
// window, is refused (except a clicked link, which goes to the opener too).
Navigation navigation_verdict(std::string_view uri, bool link_clicked, bool new_window);
// True for a page of the UI's own origin: the only one the bridge serves.
bool on_ui_origin(std::string_view uri);

// A text/uri-list dropped from another program: each local file, in order,
// to the intake worker.
void handle_dropped_uris(const char* uri_list);

// The native folder picker over the main window (the vault commands' hook):
// sends the chosen folder, or nullopt when the user cancels.
void pick_folder_on_desktop(platform::runtime::OneShot<std::optional<std::string>>::Sender reply);

// Asks every open provider sign-in session to close; nothing is awaited.
void close_signin_sessions();

// How long a close or a quit waits for the page to save what it holds.
inline constexpr std::chrono::milliseconds kPageFlushLimit{15000};
// What the page said to a flush: all written, text kept that it could not
// write, or no answer (none in time, no flush in the page, a script error).
enum class PageSave { Saved, Unsaved, NoAnswer };
// Told of each message the page sends (main thread): the keys a flush waits
// for are counted from the page's first one.
void page_heard_from(WebKitWebView* view);
// Asks the main window's page to save what it holds now (text typed into a
// note within its autosave delay) and calls `done` on the main thread with
// its answer, or NoAnswer once `limit` passed; at once (Saved) when there is
// no window. Main thread.
void flush_page(std::chrono::milliseconds limit, std::function<void(PageSave)> done);
// The same from another thread, waited for (NoAnswer when the main loop
// did not get to it in time either).
PageSave flush_page_and_wait(std::chrono::milliseconds limit);

// The quit's part after a flush that did not save everything, from any
// thread (waited for): true when the quit may go on. A quit the system ends
// (or the user confirmed) writes the text the shell keeps to a recovery file
// (drafts.hpp) first; one the user asked for, with a note not saved, does
// not go on.
bool settle_unsaved_text_for_quit(bool may_ask, PageSave outcome);
// Brings the window to the front and asks, in a dialog over it, whether to
// quit with a note not saved: "Quit" quits all the same (the text kept for
// the next start), "Keep Tarnelo open" leaves it running. Any thread.
void ask_before_losing_text_on_desktop();

}  // namespace tarnelo::app::desktop
