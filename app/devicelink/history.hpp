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
// The messaging engines belong to the messaging layer above: the caller
// hands in how to find each account's (MessagingAccounts). An account with
// none is left out of the collected document and skipped by the store.
#pragma once

#include "app/state/app_state.hpp"
#include "e2e/history.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

// The engine's own records: one definition for the store and the hand-over.
using LocalVersion = e2e::LocalVersion;
using LocalMessage = e2e::LocalMessage;
using VersionEntry = e2e::VersionEntry;
using History = e2e::History;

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

inline constexpr std::size_t kHistoryBudget = 1'400'000;

// The hand-over form (null when it cannot be encoded).
nlohmann::json local_message_json(const History& history);
std::optional<History> read_history(const nlohmann::json& value);
// Byte length of the compact text, measured without building it.
std::size_t compact_size(const nlohmann::json& value);
// Compact text in the document's form.
std::string compact_text(const nlohmann::json& value);

nlohmann::json fit_history_document(nlohmann::json document, std::size_t budget = kHistoryBudget);
// The messaging engine of the account at a server's url, used under its
// lock; null (or an error) when there is none.
using MessagingAccounts = std::function<ShellResult<std::shared_ptr<MessagingAccount>>(const std::string& url)>;

// This device's fitted document text; never fails ("{}" at worst).
std::string collect_history_document(AppState& state, const MessagingAccounts& accounts);
// Opens and stores a handed-over history; nullopt when there is none to read.
std::optional<std::size_t> store_history_document(const MessagingAccounts& accounts,
                                                  const nlohmann::json* sealed_history,
                                                  std::span<const std::uint8_t, 32> own_secret,
                                                  std::string_view other_public);

}  // namespace tarnelo::app
