#include "app/notify/message_notify.hpp"

#include "app/desktop.hpp"
#include "app/mls/engines.hpp"
#include "app/vaults/notify_text.hpp"
#include "contracts/codec.hpp"
#include "contracts/log.hpp"
#include "e2e/identities.hpp"

namespace tarnelo::app {

namespace {

constexpr std::size_t kLineChars = 140;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Characters, not bytes: a UTF-8 continuation byte starts none.
std::size_t cut_after_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

std::optional<e2e::Bytes> decode_ciphertext(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return contracts::base64url_decode(text);
}

}  // namespace

std::optional<std::string> first_message_line(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (!line.empty()) {
      const std::size_t cut = cut_after_chars(line, kLineChars);
      if (cut == line.size()) return std::string(line);
      return std::string(line.substr(0, cut)) + "\xE2\x80\xA6";
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> preview_line(AppState& state, const std::string& server, const std::string& ciphertext,
                                        const std::string& conversation, const std::string& message,
                                        const std::string& sender, const std::string& at) {
  auto handle = messaging_engine(state, server);
  if (!handle) return std::nullopt;
  auto hold = EngineHold::take(*handle);
  if (!hold) return std::nullopt;
  e2e::E2eEngine& engine = hold->engine();
  auto bytes = decode_ciphertext(ciphertext);
  if (!bytes) return std::nullopt;
  auto stored = e2e::load_message_row(engine, conversation, message);
  if (!stored) return std::nullopt;
  if (*stored) {
    if ((*stored)->unreadable) return std::nullopt;
    return (*stored)->text;
  }
  // A sender whose key this device has not met yet is left to the records
  // sync, which learns the key from the record with its own checks.
  auto identity = e2e::stored_identity_key(engine, sender);
  if (!identity || !*identity) return std::nullopt;
  auto incoming = e2e::process_group_message(engine, conversation, *bytes);
  if (!incoming) return std::nullopt;
  auto* app = std::get_if<e2e::AppIncoming>(&*incoming);
  if (!app) return std::nullopt;
  std::optional<e2e::Body> body;
  const auto* device = std::get_if<e2e::DeviceMember>(&app->sender);
  if (device && device->cert.identityPub == **identity) {
    auto parsed = e2e::parse_body(app->plaintext);
    if (parsed && e2e::check_message_rule(*parsed)) body = std::move(*parsed);
  }
  // The message's key is used up in memory now; when a write fails, the
  // saved state (key unused) is taken up again, so the records sync can
  // still read the message.
  const auto write_failed = [&engine] {
    (void)e2e::restore_saved_snapshot(engine);
    return std::nullopt;
  };
  if (body && body->edits) {
    // An edit is shown, not stored: the records sync keeps its version.
    if (!e2e::save_e2e_snapshot(engine)) return write_failed();
    return body->text;
  }
  // Stored first: a crash before the save then replays a message that is
  // already kept, never loses one.
  if (!e2e::store_message(engine, conversation, message, sender, at, body, {}, !body)) return write_failed();
  engine.hit("message stored");
  if (!e2e::save_e2e_snapshot(engine)) return write_failed();
  if (!body) return std::nullopt;
  return body->text;
}

void notify_new_message(AppState& state, std::optional<std::string> server, std::optional<std::string> ciphertext,
                        std::string conversation, std::string message, std::string vault, std::string sender,
                        std::string at, std::string sender_name, bool first_line) {
  std::optional<std::string> line;
  if (first_line && server && ciphertext) {
    if (auto text = preview_line(state, *server, *ciphertext, conversation, message, sender, at))
      line = first_message_line(*text);
  }
  std::string title = "Tarnelo", body = "New message";
  if (line) {
    title = "New message from " + escape_notification_markup(sender_name);
    body = escape_notification_markup(*line);
  }
  auto shown = show_notification(title, body, "tarnelo://messages?vault=" + vault + "&conversation=" + conversation);
  if (!shown) log::warn("tarnelo_lib::notify", "message notification not shown", {{"error", shown.error().message}});
}

}  // namespace tarnelo::app
