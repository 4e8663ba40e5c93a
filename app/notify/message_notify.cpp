#include "app/notify/message_notify.hpp"

#include "app/open_and_notify.hpp"
#include "app/mls/engines.hpp"
#include "app/servers/server_calls.hpp"
#include "app/vaults/notify_text.hpp"
#include "base/log.hpp"
#include "e2e/records.hpp"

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

std::optional<std::string> preview_line(AppState& state, const std::string& server, const std::string& vault,
                                        const std::string& conversation, const std::string& message,
                                        const std::string& sender) {
  auto handle = messaging_engine(state, server);
  if (!handle) return std::nullopt;
  auto mls_server = new_mls_server(state.shared_from_this(), server);
  auto hold = EngineHold::take(*handle);
  if (!hold) return std::nullopt;
  e2e::E2eEngine& engine = hold->engine();
  // The message is only ever read as the records sync reads it: in stream
  // order, after everything before it. Decrypting it here would move the
  // sender's ratchet past a backlog this device has not read yet, and the
  // messages more than a few generations behind would be lost for good.
  auto stored = e2e::load_message_row(engine, conversation, message);
  if (!stored) return std::nullopt;
  if (!*stored) {
    auto synced = e2e::sync_conversation_records(engine, *mls_server, vault, conversation, false);
    if (!synced || *synced != e2e::SyncOutcome::Ready) return std::nullopt;
    stored = e2e::load_message_row(engine, conversation, message);
    if (!stored || !*stored) return std::nullopt;
  }
  const e2e::LocalMessage& m = **stored;
  // The event names the sender; the text is shown under that name only when
  // the stored message is that person's own.
  if (m.unreadable || m.notice || m.sender != sender) return std::nullopt;
  return m.text;
}

bool notification_silenced(AppState& state, const std::string& server, const std::string& vault,
                           const std::string& conversation) {
  const std::string base = "/vaults/" + vault + "/messages";
  auto level = server_json(state, server, "GET", base + "/notifications");
  if (level && level->is_object()) {
    auto it = level->find("level");
    if (it != level->end() && it->is_string() && it->get<std::string>() == "none") return true;
  }
  auto list = server_json(state, server, "GET", base + "/conversations");
  if (!list || !list->is_array()) return false;
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id == c.end() || !id->is_string() || id->get<std::string>() != conversation) continue;
    auto muted = c.find("muted");
    return muted != c.end() && muted->is_boolean() && muted->get<bool>();
  }
  return false;
}

void notify_new_message(AppState& state, const NewMessage& m) {
  // The time (m.at) is the stream record's once the message is stored.
  const auto& server = m.server;
  const auto& ciphertext = m.ciphertext;
  const std::string& conversation = m.conversation;
  const std::string& message = m.message;
  const std::string& vault = m.vault;
  const std::string& sender = m.sender;
  const std::string& sender_name = m.sender_name;
  const bool first_line = m.first_line;
  // The server announces every message; a mute or the level "none" is this
  // user's choice, kept here whatever the server sends.
  if (server && notification_silenced(state, *server, vault, conversation)) return;
  std::optional<std::string> line;
  if (first_line && server && ciphertext) {
    if (auto text = preview_line(state, *server, vault, conversation, message, sender))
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
