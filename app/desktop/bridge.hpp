// The page's way to the program and back.
//
//   page                              shell
//   __tarneloShell.invoke(name, p) →  message "tarnelo" with reply → command pool
//                                  ←  {"ok":true,"value":…} | {"ok":false,"error":…}
//   __tarneloShell.listen(ev, fn)  ←  call_async_javascript_function(name, text)
//
// The user script defines window.__tarneloShell in the top frame of the UI's
// own pages only. The handler itself is reachable from every frame, so the
// script's calls carry a key made at start that only it holds; a call
// without the key (a frame inside the page, whatever its origin) or from a
// page outside tarnelo-ui://localhost is refused. Commands run on a pool of
// their own (32 threads): their bodies block on servers and dialogs and wait
// on blocking-pool tasks, so sharing that pool could deadlock. Events travel
// as arguments of a fixed function, never spliced into script source.
#pragma once

#include "runtime/pool.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarnelo::app::desktop {

inline constexpr std::string_view kEventName = "tarnelo://event";

platform::runtime::Pool& command_pool();

// The script injected into the top frame, and its CSP source
// ('sha256-…') added to script-src.
std::string_view bridge_script();
const std::string& bridge_script_hash_source();
// ui/csp.txt with the injected script's hash in script-src.
const std::string& content_security_policy();

// Adds the user script and the message handler to a view's content manager.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view);

// The desktop event sink: any thread; delivered in every live webview and to
// the shell's own listeners on the main thread. WARN "event not delivered"
// when a view cannot take it.
void emit_app_event(const nlohmann::json& event);
// The shell's own listeners of "tarnelo://event" (main thread).
void add_shell_event_listener(std::function<void(const std::string& text)> listener);

}  // namespace tarnelo::app::desktop
