// Driving the real window's page from a desktop test in this process: pump
// the main loop until a condition holds, and run script in the webview.
#pragma once

#include "app/desktop/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tarnelo::app {

using Clock = std::chrono::steady_clock;

inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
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

inline void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<ScriptResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    out->failed = true;
    out->error = error->message;
    g_error_free(error);
  } else if (value) {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out->value = text ? nlohmann::json::parse(text) : nlohmann::json();
    g_free(text);
    g_object_unref(value);
  }
  out->finished = true;
}

inline WebKitWebView* page_view() {
  GtkWindow* window = desktop::main_window();
  if (!window) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
}

// Runs the body of an async function in a view's top frame; its awaited result.
inline ScriptResult run_script_in(WebKitWebView* view, const std::string& body) {
  ScriptResult out;
  if (!view) {
    out.failed = true;
    out.error = "no window";
    return out;
  }
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &script_done, &out);
  pump_until([&] { return out.finished; });
  return out;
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

}  // namespace tarnelo::app
