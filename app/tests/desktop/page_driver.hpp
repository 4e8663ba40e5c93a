// Driving the real window's page from a desktop test in this process: pump
// the main loop until a condition holds, run script in the webview, and use
// the real pointer and keyboard (XTEST through xdotool) as a user would.
#pragma once

#include "app/desktop/window.hpp"
#include "support/process.hpp"

// gtest before the X11 headers, whose None macro breaks its templates.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnelo::app {

using Clock = std::chrono::steady_clock;

// The default bound is one only a real fault reaches, on a busy machine and in
// the sanitizer build too.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

struct ScriptResult {
  bool finished = false;
  bool failed = false;
  std::string error;
  nlohmann::json value;
};

// The result a call's callback fills: shared with the callback, so a call
// that answers after its caller stopped waiting writes to memory it owns.
using SharedScriptResult = std::shared_ptr<ScriptResult>;

inline void script_done_into(WebKitWebView* view, GAsyncResult* result, ScriptResult& out) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  if (error) {
    out.failed = true;
    out.error = error->message;
    g_error_free(error);
  } else if (value) {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out.value = text ? nlohmann::json::parse(text) : nlohmann::json();
    g_free(text);
    g_object_unref(value);
  }
  out.finished = true;
}

// For results the caller keeps alive until the call answers.
inline void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  script_done_into(WEBKIT_WEB_VIEW(source), result, *static_cast<ScriptResult*>(data));
}

inline WebKitWebView* page_view() {
  GtkWindow* window = desktop::main_window();
  if (!window) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
}

// Runs the body of an async function in a view's top frame; its awaited
// result. A page that is still starting (a new web process, a busy machine,
// the sanitizer build) may take long to answer: only a page that never does
// reaches the bound.
inline ScriptResult run_script_in(WebKitWebView* view, const std::string& body,
                                  std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  if (!view) {
    ScriptResult out;
    out.failed = true;
    out.error = "no window";
    return out;
  }
  auto out = std::make_shared<ScriptResult>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SharedScriptResult> held(static_cast<SharedScriptResult*>(data));
        script_done_into(WEBKIT_WEB_VIEW(source), result, **held);
      },
      new SharedScriptResult(out));
  if (!pump_until([&] { return out->finished; }, limit)) {
    ScriptResult late;
    late.failed = true;
    late.error = "the page did not answer the script";
    return late;
  }
  return *out;
}

// The same in the main window's page.
inline ScriptResult run_script(const std::string& body) { return run_script_in(page_view(), body); }

inline nlohmann::json eval(const std::string& body) {
  ScriptResult r = run_script(body);
  EXPECT_FALSE(r.failed) << r.error << "\n" << body;
  return r.value;
}

inline bool page_ready() {
  if (!page_view()) return false;
  ScriptResult r = run_script("return !!(window.tarnelo && window.tarnelo.journal.includes('answer:app_info'));");
  return !r.failed && r.value == true;
}

// The main window shown and its page started with the frame drawn. The frame
// is drawn once the welcome check has answered; a busy machine answers it
// after the page has started.
inline ::testing::AssertionResult show_window_with_frame() {
  desktop::show_main_window();
  if (!pump_until(page_ready, std::chrono::seconds(30))) return ::testing::AssertionFailure() << "the page did not start";
  if (!pump_until([] { return eval("return !!document.querySelector('[data-testid=rail]');") == true; },
                  std::chrono::seconds(60)))
    return ::testing::AssertionFailure() << "the frame was not drawn";
  return ::testing::AssertionSuccess();
}

// Lets the main loop run for a while (the page draws, answers arrive).
inline void settle(std::chrono::milliseconds time = std::chrono::milliseconds(300)) {
  pump_until([] { return false; }, time);
}

// The X window id of the main window, once it is realized.
inline std::string main_xid() {
  GtkWindow* window = desktop::main_window();
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk ? std::to_string(gdk_x11_window_get_xid(gdk)) : "";
}

inline tarnelo::testing::ProcessResult xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return tarnelo::testing::run_process(args);
}

// Raises and focuses the main window, so typed keys reach it.
// Keys typed before the page has the focus would go nowhere, so it waits
// for that, asking the window manager again while it has not come.
inline void activate_main_window() {
  gtk_window_present(desktop::main_window());
  const bool focused = pump_until(
      [] {
        xdotool({"windowactivate", "--sync", main_xid()});
        return gtk_window_is_active(desktop::main_window()) && run_script("return document.hasFocus();").value == true;
      });
  EXPECT_TRUE(focused) << "the main window did not get the focus";
}

// Where the element `element` (a script expression) is on the screen: the
// centre of its box in root-window pixels, or nullopt when it is not there.
inline std::optional<std::pair<int, int>> screen_point(const std::string& element) {
  nlohmann::json at = run_script("const el = (" + element +
                                 "); if (!el) return null; const b = el.getBoundingClientRect();"
                                 " if (!b.width || !b.height) return null;"
                                 " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];")
                          .value;
  GtkWidget* top = GTK_WIDGET(desktop::main_window());
  GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
  if (!at.is_array() || !gdk) return std::nullopt;
  int x = 0, y = 0, in_x = 0, in_y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  gtk_widget_translate_coordinates(GTK_WIDGET(page_view()), top, 0, 0, &in_x, &in_y);
  return std::make_pair(x + in_x + at[0].get<int>(), y + in_y + at[1].get<int>());
}

// Whether the element is the one a pointer at its centre would hit (itself,
// a child of it, or its label), so that a click there reaches it.
inline bool hit_at_centre(const std::string& element) {
  return run_script("const el = (" + element +
                    "); if (!el) return false; const b = el.getBoundingClientRect();"
                    " const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
                    " return !!hit && (el.contains(hit) || hit.contains(el) && hit.tagName === 'LABEL' || hit.control === el);")
             .value == true;
}

// Where to click the element: its centre once it stands still and nothing
// covers it. A page still drawing (a list that arrives above a field pushes
// the field down) would take a click meant for one control on another; after
// ten seconds it gives the point as it is.
inline std::optional<std::pair<int, int>> steady_point(const std::string& element) {
  auto at = screen_point(element);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (at && std::chrono::steady_clock::now() < until) {
    settle(std::chrono::milliseconds(100));
    auto again = screen_point(element);
    if (again == at && hit_at_centre(element)) break;
    at = again;
  }
  return at;
}

// Clicks the element with the real pointer; false when it is not on screen.
// A click on a text field is done once the field has the focus (the keys
// typed next go to it): a click the page missed is given again.
inline bool click(const std::string& element) {
  const std::string is_text_field =
      "const el = (" + element +
      "); return !!el && (el.tagName === 'TEXTAREA' || el.isContentEditable ||"
      " el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(el.type));";
  const std::string focused = "const el = (" + element + "); return !!el && (document.activeElement === el || el.contains(document.activeElement));";
  const bool field = eval(is_text_field) == true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto at = steady_point(element);
    if (!at) return false;
    xdotool({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second)});
    xdotool({"click", "1"});
    settle(std::chrono::milliseconds(150));
    if (!field || pump_until([&] { return eval(focused) == true; }, std::chrono::seconds(5))) return true;
  }
  return true;
}

// Keys go in while the main loop runs, as they do for a user: the web view
// takes each key only after the page has handled the one before, and a
// loop held up while xdotool types lets a following click overtake the keys
// still queued.
inline void xdotool_while_pumping(std::vector<std::string> args) {
  auto typing = std::async(std::launch::async, [args = std::move(args)] { return xdotool(args); });
  pump_until([&] { return typing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(60));
  typing.wait();
  settle(std::chrono::milliseconds(150));
}

// On a busy machine the page takes the keys well after xdotool has sent
// them, and the web view passes a click on ahead of keys it still holds: the
// typing is done once the focused field ends with the text.
inline void type_text(const std::string& text) {
  xdotool_while_pumping({"type", "--delay", "25", text});
  const std::string arrived = "const e = document.activeElement; return !e || typeof e.value !== 'string' || e.value.endsWith(" +
                              nlohmann::json(text).dump() + ");";
  EXPECT_TRUE(pump_until([&] { return eval(arrived) == true; })) << "typed text did not arrive: " << text;
}

inline void press_key(const std::string& key) { xdotool_while_pumping({"key", key}); }

// A button of the page by its text or its label, as a script expression.
// A `within` not drawn yet holds no button (a wait for one then just waits).
inline std::string button_named(const std::string& name, const std::string& within = "document") {
  return "[...((" + within + ")?.querySelectorAll('button') ?? [])].find(b => (b.getAttribute('aria-label') ?? b.textContent.trim()) === " +
         nlohmann::json(name).dump() + ")";
}

// The text on the GTK clipboard, read through this process's main loop.
inline std::optional<std::string> clipboard_text() {
  struct Read {
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback, which may come after the wait gave up.
  auto read = std::make_shared<Read>();
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::shared_ptr<Read>> held(static_cast<std::shared_ptr<Read>*>(data));
        if (text) (*held)->text = text;
        (*held)->done = true;
      },
      new std::shared_ptr<Read>(read));
  pump_until([&] { return read->done; }, std::chrono::seconds(30));
  return read->text;
}

// A picture of the main window as it is on the display now, kept in
// build/desktop-screenshots; the path, or nullopt when import failed.
inline std::optional<std::filesystem::path> window_shot(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(TARNELO_BUILD_DIR) / "desktop-screenshots";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / (name + ".png");
  auto taken = tarnelo::testing::run_process({"/usr/bin/import", "-window", main_xid(), file.string()});
  if (taken.exit_code != 0) return std::nullopt;
  return file;
}

// The mean brightness of a picture, 0 (black) to 1 (white).
inline double mean_brightness(const std::filesystem::path& png) {
  auto r = tarnelo::testing::run_process({"/usr/bin/convert", png.string(), "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
  return r.exit_code == 0 ? std::stod(r.out) : -1;
}

}  // namespace tarnelo::app
