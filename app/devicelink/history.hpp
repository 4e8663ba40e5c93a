// The message history hand-over of a device link ("sealedHistory").
//
// The document maps each server account's url to that account's History:
//
//   {"https://a":{"messages":[{"at","conversation","id","mentions","refs","sender","text"
//                              [,"editedAt"][,"notice"][,"unreadable":true]}…],
//                 "versions":[[conversation, messageId, seq, {"at","refs","text"}]…]}}
//
// Written compact with every object's keys in byte order, UTF-8 unescaped
// (only '"', '\' and controls escaped). At most kHistoryBudget bytes: the fit
// trims the largest history (ties: the last name) by a tenth of its messages
// (lowest ids first, with their versions) per pass until it fits; a history
// without messages loses its versions, and if that is still too big the
// document becomes "{}". Readers accept the positional forms too.
//
// The messaging engine belongs to the messaging glue: it fills
// messaging_hooks().load_messaging_keys at start-up. While the slot is empty
// there is no engine: collecting gives "{}" and storing skips every member.
#pragma once

#include "app/state/app_state.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

struct LocalVersion {
  std::string text;
  std::vector<nlohmann::json> refs;
  std::string at;
  static constexpr std::string_view json_name = "LocalVersion";
  static constexpr auto json_fields() {
    return std::tuple{contracts::json::field("text", &LocalVersion::text),
                      contracts::json::field("refs", &LocalVersion::refs), contracts::json::field("at", &LocalVersion::at)};
  }
  friend bool operator==(const LocalVersion&, const LocalVersion&) = default;
};

struct LocalMessage {
  std::string id;
  std::string conversation;
  std::string sender;
  std::string at;
  std::string text;
  std::vector<nlohmann::json> refs;
  std::vector<std::string> mentions;
  std::optional<std::string> edited_at;
  std::optional<nlohmann::json> notice;
  bool unreadable = false;
  static constexpr std::string_view json_name = "LocalMessage";
  static constexpr auto json_fields() {
    namespace j = contracts::json;
    return std::tuple{j::field("id", &LocalMessage::id),         j::field("conversation", &LocalMessage::conversation),
                      j::field("sender", &LocalMessage::sender), j::field("at", &LocalMessage::at),
                      j::field("text", &LocalMessage::text),     j::field("refs", &LocalMessage::refs),
                      j::field("mentions", &LocalMessage::mentions), j::field("editedAt", &LocalMessage::edited_at),
                      j::field("notice", &LocalMessage::notice), j::field_default("unreadable", &LocalMessage::unreadable)};
  }
  friend bool operator==(const LocalMessage&, const LocalMessage&) = default;
};

// [conversation id, message id, sequence text, version]
struct VersionEntry {
  std::string conversation;
  std::string message;
  std::string seq;
  LocalVersion version;
  static constexpr std::string_view json_name = "VersionEntry";
  static constexpr auto json_fields() {
    namespace j = contracts::json;
    return std::tuple{j::field("0", &VersionEntry::conversation), j::field("1", &VersionEntry::message),
                      j::field("2", &VersionEntry::seq), j::field("3", &VersionEntry::version)};
  }
  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

struct History {
  std::vector<LocalMessage> messages;
  std::vector<VersionEntry> versions;
  static constexpr std::string_view json_name = "History";
  static constexpr auto json_fields() {
    return std::tuple{contracts::json::field("messages", &History::messages),
                      contracts::json::field("versions", &History::versions)};
  }
  friend bool operator==(const History&, const History&) = default;
};

// One account's messaging engine. Callers hold `lock` while they use it.
class MessagingAccount {
 public:
  virtual ~MessagingAccount() = default;
  // Every readable message ordered by conversation, then id; every earlier
  // version ordered by sequence. Fails whole when a body does not open.
  virtual ShellResult<History> export_message_history() = 0;
  // Stores what the account lacks; answers how many messages were new.
  virtual ShellResult<std::size_t> import_message_history(const History& history) = 0;
  std::mutex lock;
};

struct MessagingHooks {
  std::function<ShellResult<std::shared_ptr<MessagingAccount>>(AppState&, const std::string& url)> load_messaging_keys;
};
MessagingHooks& messaging_hooks();

inline constexpr std::size_t kHistoryBudget = 1'400'000;

// The hand-over form (null when it cannot be encoded).
nlohmann::json local_message_json(const History& history);
std::optional<History> read_history(const nlohmann::json& value);
// Byte length of the compact text, measured without building it.
std::size_t compact_size(const nlohmann::json& value);
// Compact text in the document's form.
std::string compact_text(const nlohmann::json& value);

nlohmann::json fit_history_document(nlohmann::json document, std::size_t budget = kHistoryBudget);
// This device's fitted document text; never fails ("{}" at worst).
std::string collect_history_document(AppState& state);
// Opens and stores a handed-over history; nullopt when there is none to read.
std::optional<std::size_t> store_history_document(AppState& state, const nlohmann::json* sealed_history,
                                                  std::span<const std::uint8_t, 32> own_secret,
                                                  std::string_view other_public);

}  // namespace tarnelo::app
