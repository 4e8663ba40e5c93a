#include "app/desktop/bridge.hpp"

#include "app/intake.hpp"
#include "app/commands/text_commands.hpp"
#include "app/desktop/assets.hpp"
#include "app/desktop/drafts.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "runtime/cores.hpp"

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnelo::app::desktop {

namespace {

constexpr std::string_view kHandler = "tarnelo";
constexpr std::string_view kDraftsHandler = "tarneloDrafts";
constexpr std::string_view kBridgeLog = "tarnelo_lib::bridge";

// "@KEY@" stands for the run's bridge key (bridge_key()).
constexpr std::string_view kScriptTemplate = R"JS((() => {
  const handler = window.webkit.messageHandlers.tarnelo;
  const drafts = window.webkit.messageHandlers.tarneloDrafts;
  const key = "@KEY@";
  const answer = (text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const listeners = new Map();
  const deliver = (name, text) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(JSON.parse(text));
      } catch (e) {
        console.error("tarnelo: event listener failed");
      }
    }
  };
  const shell = Object.freeze({
    invoke(name, payload) {
      const message = JSON.stringify({ name: String(name), payload: payload === undefined ? null : payload });
      return handler.postMessage(key + message).then(answer);
    },
    keep(vault, path, rev, text, failed) {
      const message = JSON.stringify({ op: "keep", vault: String(vault), path: String(path), rev, text, failed: failed === true });
      return drafts.postMessage(key + message).then(answer);
    },
    kept() {
      return drafts.postMessage(key + JSON.stringify({ op: "kept" })).then(answer);
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
  });
  Object.defineProperty(window, "__tarneloShell", { value: shell });
  Object.defineProperty(window, "__tarneloShellDeliver", { value: deliver });
})();
)JS";

// The handler is present in every frame of a view, whatever its origin; only
// the bridge script, injected into the top frame of the UI's own pages, knows
// this key. A call without it (another frame, another page) is refused, so
// the view's top-level address is not the only thing keeping commands in.
const std::string& bridge_key() {
  static const std::string key = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(text);
  }();
  return key;
}

const std::string& script_text() {
  static const std::string text = [] {
    std::string t(kScriptTemplate);
    const std::string mark = "@KEY@";
    t.replace(t.find(mark), mark.size(), bridge_key());
    return t;
  }();
  return text;
}

// The call's text after the key; nullopt without the key.
std::optional<std::string> keyed_call(const std::string& message) {
  const std::string& key = bridge_key();
  if (message.size() < key.size() || sodium_memcmp(message.data(), key.data(), key.size()) != 0) return std::nullopt;
  return message.substr(key.size());
}

std::string reply_text(bool ok, const std::string& json_text) {
  return std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json_text + "}";
}

std::string failure_text(const std::string& text) {
  return reply_text(false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// An answer this large leaves megabytes free in the arenas of the threads
// that built and sent it.
constexpr std::size_t kLargeReply = 256 * 1024;

// Gives the free pages of every arena back to the system, on the pool: once
// for a burst of large answers, not once for each.
void trim_after_large_reply() {
  static std::atomic<bool> queued{false};
  if (queued.exchange(true)) return;
  command_pool().post([] {
    queued.store(false);
    ::malloc_trim(0);
  });
}

gboolean send_reply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  // The text is mostly plain ASCII (reply_ready), which the view takes
  // without widening it on this thread.
  JSCValue* value = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  const bool large = p->text.size() >= kLargeReply;
  p.reset();
  if (large) trim_after_large_reply();
  return G_SOURCE_REMOVE;
}

// The reply's finished text, made on the thread that ran the command: the
// view turns UTF-8 into UTF-16 on the main thread, at a cost that grew with
// every tree answer, while an ASCII text it only copies.
// A text mostly of other scripts (a long page in Chinese) would grow to
// twice its size as escapes; it goes as it is.
void reply_ready(PendingReply* pending, std::string text) {
  std::string ascii = base::json::ascii_json_text(text);
  pending->text = ascii.size() <= text.size() + text.size() / 2 ? std::move(ascii) : std::move(text);
  g_main_context_invoke(nullptr, &send_reply, pending);
}

// What a call answers, on the command pool. `page`: the page generation the
// call came in under.
std::string run_call(const std::string& message, std::optional<std::uint64_t> page) {
  auto parsed = base::json::parse(message);
  const base::json::Node* name = parsed && parsed->is_object() ? parsed->find("name") : nullptr;
  const base::json::Node* payload = parsed && parsed->is_object() ? parsed->find("payload") : nullptr;
  if (!name || !name->is_string() || !payload) return failure_text("the bridge message is not a command call");
  std::shared_ptr<Program> program = managed_program();
  if (!program) return failure_text("state not managed");
  std::optional<CallingPage> calling;
  if (page) calling.emplace(*page);
  auto outcome = dispatch_desktop_reply(*program, name->str, *payload);
  if (name->str == "app_info") page_started();
  std::string text;
  if (auto* failure = std::get_if<DesktopFailure>(&outcome)) {
    text = failure_text(failure->text);
  } else {
    const auto& reply = std::get<contracts::BridgeReply>(outcome);
    text = reply_text(reply.ok, reply.json_text);
  }
  // What the page asks and how much it is sent, when a debug filter asks.
  if (log::enabled(log::Level::Debug, kBridgeLog))
    log::debug(kBridgeLog, "command answered", {{"command", name->str}, {"bytes", text.size()}});
  return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  page_heard_from(view);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
  // Only the UI's own page gets commands, and there only its top frame: a
  // page the view was led to, or a frame inside the page, must not reach
  // identity or vault commands.
  const char* uri = webkit_web_view_get_uri(view);
  std::optional<std::string> call;
  if (uri && on_ui_origin(uri) && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    call = keyed_call(raw ? raw : "");
    g_free(raw);
  }
  if (!call) {
    pending->text = failure_text("commands are served only to the app's own page");
    send_reply(pending);
    return TRUE;
  }
  // Taken here, on the main thread, where the window's destruction counts
  // the generations too: a call sent before it belongs to the page before.
  std::optional<std::uint64_t> page;
  if (SharedState state = managed_state()) {
    std::lock_guard l(state->pending_intake_mutex);
    page = state->page_generation;
  }
  command_pool().post([pending, page, message = std::move(*call)] {
    std::string text;
    try {
      text = run_call(message, page);
    } catch (const std::exception& e) {
      text = failure_text(std::string("task: ") + e.what());
    }
    reply_ready(pending, std::move(text));
  });
  return TRUE;
}

// The page's unsaved text, kept here on the main thread; answered at once.
gboolean on_drafts_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::optional<std::string> call;
  if (uri && on_ui_origin(uri) && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    call = keyed_call(raw ? raw : "");
    g_free(raw);
  }
  std::string text;
  if (!call) {
    text = failure_text("drafts are kept only for the app's own page");
  } else {
    auto answer = apply_draft_message(*call);
    text = answer ? reply_text(true, *answer) : failure_text(answer.error());
  }
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

struct ShellListeners {
  std::mutex mutex;
  std::vector<std::function<void(const std::string&)>> list;
};
ShellListeners& shell_listeners() {
  static ShellListeners l;
  return l;
}

void event_delivered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::warn("tarnelo_lib::events", "event not delivered", {{"error", std::string(error->message)}});
    g_error_free(error);
  }
}

struct PendingEvent {
  std::string text;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  for (WebKitWebView* view : live_webviews()) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(kEventName).c_str()));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(e->text.c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__tarneloShellDeliver(name, text);", -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   &event_delivered, nullptr);
  }
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard l(shell_listeners().mutex);
    listeners = shell_listeners().list;
  }
  for (const auto& fn : listeners) fn(e->text);
  return G_SOURCE_REMOVE;
}

}  // namespace

platform::runtime::Pool& command_pool() {
  // Four a core for the commands that compute; at least sixteen, because a
  // command may wait on a server for up to its 15 s bound, and the page
  // holds several of those at once (its start alone sends eight), which
  // must leave threads for the local reads behind them; at most 32, each
  // thread costing its stack and, past the arena bound, a share of an arena.
  static platform::runtime::Pool pool(std::clamp(4u * platform::runtime::usable_cores(), 16u, 32u));
  return pool;
}

std::string_view bridge_script() { return script_text(); }

const std::string& bridge_script_hash_source() {
  static const std::string source = [] {
    unsigned char digest[crypto_hash_sha256_BYTES];
    const std::string& script = script_text();
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
  }();
  return source;
}

const std::string& content_security_policy() {
  static const std::string csp = [] {
    std::string text(embedded_csp());
    const std::string key = "script-src";
    auto at = text.find(key);
    if (at == std::string::npos) return text + "; script-src 'self' " + bridge_script_hash_source();
    auto end = text.find(';', at);
    text.insert(end == std::string::npos ? text.size() : end, " " + bridge_script_hash_source());
    return text;
  }();
  return csp;
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view) {
  // Only the UI's own pages get the bridge (and with it the events).
  const char* const allow[] = {"tarnelo-ui://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(script_text().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  std::string signal = "script-message-with-reply-received::" + std::string(kHandler);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&on_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kHandler).c_str(),
                                                                         nullptr);
  const std::string drafts_signal = "script-message-with-reply-received::" + std::string(kDraftsHandler);
  g_signal_connect(manager, drafts_signal.c_str(), G_CALLBACK(&on_drafts_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager,
                                                                         std::string(kDraftsHandler).c_str(), nullptr);
}

void emit_app_event(const nlohmann::json& event) {
  std::string text;
  try {
    text = base::json::dump_compact(event);
  } catch (const std::exception& e) {
    log::warn("tarnelo_lib::events", "event not delivered", {{"error", std::string(e.what())}});
    return;
  }
  g_main_context_invoke(nullptr, &deliver_event, new PendingEvent{std::move(text)});
}

void add_shell_event_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard l(shell_listeners().mutex);
  shell_listeners().list.push_back(std::move(listener));
}

}  // namespace tarnelo::app::desktop
