// The message store: e2e_messages (one row per account, conversation and
// message id) and e2e_versions (earlier bodies of edited messages). Bodies
// are kept only sealed under the state key; sender, time, mentions and flags
// are plain.
//
// A Body is also the plaintext of every application message, so body_json is
// a wire format: compact, members in the order text, refs, edits, `edits`
// left out when absent. {"text":"hi","refs":[]} is exactly 23 bytes.
//
// Statements run one by one on the engine's connection, no transaction.
#pragma once

#include "e2e/engine.hpp"

#include <nlohmann/json.hpp>

namespace tarnelo::e2e {

struct Body {
  std::string text;
  std::vector<nlohmann::json> refs;
  std::optional<std::string> edits;
  bool operator==(const Body&) const = default;
};

struct LocalMessage {
  std::string id;
  std::string conversation;
  std::string sender;
  std::string at;
  std::string text;
  std::vector<nlohmann::json> refs;
  std::vector<std::string> mentions;
  std::optional<std::string> editedAt;
  std::optional<nlohmann::json> notice;
  bool unreadable = false;
  bool operator==(const LocalMessage&) const = default;
  // The record form the device-link hand-over reads.
  static constexpr std::string_view json_name = "LocalMessage";
  static constexpr auto json_fields() {
    namespace j = base::json;
    return std::tuple{j::field("id", &LocalMessage::id),           j::field("conversation", &LocalMessage::conversation),
                      j::field("sender", &LocalMessage::sender),   j::field("at", &LocalMessage::at),
                      j::field("text", &LocalMessage::text),       j::field("refs", &LocalMessage::refs),
                      j::field("mentions", &LocalMessage::mentions), j::field("editedAt", &LocalMessage::editedAt),
                      j::field("notice", &LocalMessage::notice),   j::field_default("unreadable", &LocalMessage::unreadable)};
  }
};

// The ten columns a message read selects, in this order.
inline constexpr const char* kMessageColumns =
    "conversation, id, sender, at, body, notice, text, mentions, edited_at, unreadable";

struct MessageRow {
  std::string conversation;
  std::string id;
  std::string sender;
  std::string at;
  std::optional<Bytes> body;
  std::optional<std::string> notice;
  std::optional<std::string> text;
  std::string mentions;
  std::optional<std::string> edited_at;
  std::int64_t unreadable = 0;
};

Bytes body_json(const Body& body);
// Invalid with the JSON reader's description.
E2eResult<Body> parse_body(ByteView bytes);

// The hand-over form of one message, keys in ascending order.
nlohmann::json local_message_json(const LocalMessage& m);
// The JSON reader's text on failure.
E2eResult<LocalMessage> read_local_message(const nlohmann::json& value);

E2eResult<void> store_message(E2eEngine& engine, std::string_view conversation, std::string_view id,
                              std::string_view sender, std::string_view at, const std::optional<Body>& body,
                              const std::vector<std::string>& mentions, bool unreadable);
E2eResult<void> save_edit_version(E2eEngine& engine, std::string_view conversation, std::string_view message,
                                  std::string_view seq, std::string_view edited_at, const Body& body);
E2eResult<bool> message_exists(E2eEngine& engine, std::string_view conversation, std::string_view id);
E2eResult<std::optional<LocalMessage>> load_message_row(E2eEngine& engine, std::string_view conversation,
                                                        std::string_view id);
E2eResult<MessageRow> read_message_row(const platform::sqlite::Statement& row);
// Steps the prepared, bound statement to its end.
E2eResult<std::vector<MessageRow>> collect_message_rows(platform::sqlite::Statement& statement);
E2eResult<LocalMessage> decode_message_row(const E2eEngine& engine, const MessageRow& row);
// The row as the page and the message look-up show it: a body that does not
// open or parse shows the row as unreadable (logged) instead of failing.
LocalMessage shown_message_row(const E2eEngine& engine, const MessageRow& row);

// The outbox: the body of a message or an edit this device is about to
// send, sealed like every body and keyed by the SHA-256 of its ciphertext,
// kept from before the POST (or PATCH) until the message or edit is stored.
// When the answer is lost, the records sync finds the own record by its
// ciphertext (records from this device are never decrypted) and stores it
// readable from here.
struct Outgoing {
  Body body;
  std::vector<std::string> mentions;
};
E2eResult<void> keep_outgoing(E2eEngine& engine, std::string_view conversation, ByteView ciphertext,
                              std::string_view client_id, const Body& body, const std::vector<std::string>& mentions);
// The kept body of this ciphertext, taken out of the outbox.
E2eResult<std::optional<Outgoing>> take_outgoing(E2eEngine& engine, std::string_view conversation,
                                                 ByteView ciphertext);
// One ciphertext dropped (the server refused it), or every one kept under a
// client id (its message is stored now).
E2eResult<void> drop_outgoing(E2eEngine& engine, std::string_view conversation, ByteView ciphertext);
E2eResult<void> drop_outgoing_client(E2eEngine& engine, std::string_view conversation, std::string_view client_id);

// One page of a conversation, oldest first: at most `limit` messages (0
// counts as 1, above 200 as 200) whose ids sort below `before`, deleted ones
// left out. One row more is read, never opened, only to tell `more`. A row
// whose body does not open or parse shows as unreadable.
struct MessagePage {
  std::vector<LocalMessage> messages;
  bool more = false;
};
inline constexpr std::uint32_t kMaxPageSize = 200;
E2eResult<MessagePage> read_message_page(E2eEngine& engine, std::string_view conversation,
                                         const std::optional<std::string>& before, std::uint32_t limit);

// A version key of the message that no stored version has yet: `key` itself,
// else key + "-2", "-3", … Two edits answered within one second share the
// server's time; neither earlier text may be lost to the other.
E2eResult<std::string> unused_version_key(E2eEngine& engine, std::string_view message, const std::string& key);

}  // namespace tarnelo::e2e
