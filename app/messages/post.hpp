// Posting and editing: a message body encrypted for the conversation's group
// after its records sync, sent with at most four attempts (only a conflict
// answer is tried again, each time with a fresh sync and encryption), then
// kept sealed in the device's store and read back.
//
// Both run under the engine's hold from before the message rule until the
// read-back; the caller makes the message view after they return, so the
// reference previews never hold the engine.
#pragma once

#include "app/messages/frame.hpp"
#include "e2e/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

inline constexpr int kSendAttempts = 4;

// One reference cleaned to at most kind, line, path, uid and vault (null
// values dropped); anything but an object gives {}.
nlohmann::json message_refs_of(const nlohmann::json& value);

// The stored message, or internal "internal: message not kept".
ShellResult<e2e::LocalMessage> message_not_kept(const std::optional<e2e::LocalMessage>& row);

struct PostRequest {
  std::string conversation;  // canonical
  std::string text;
  std::vector<nlohmann::json> refs;  // cleaned
  std::string client_id;
};
ShellResult<e2e::LocalMessage> post_message(AppState& state, const MessagesBase& base, const PostRequest& request);

struct EditRequest {
  std::string conversation;  // canonical
  std::string message;       // canonical
  std::string text;
  std::optional<std::vector<nlohmann::json>> refs;  // none: keep the stored ones
};
ShellResult<e2e::LocalMessage> edit_message(AppState& state, const MessagesBase& base, const EditRequest& request);

}  // namespace tarnelo::app
