// The chat mirror: a copy of a device conversation on one of the user's
// servers, made by chat_mirror and extended after every turn.
//
// The conversation's MirrorState (app/localdb/mirror.hpp) is its only memory:
// the counts say how many messages and uploads the copy holds, and grow only
// once the server accepted a batch. A batch that was not recorded is sent
// again next time with the same "from".
//
// One writer per conversation: the copy's import and every update hold the
// conversation's mirror lock from reading its MirrorState to writing it back,
// so a turn ending while chat_mirror switches the mirror on cannot send one
// batch twice, and two switches at once cannot make two copies. The lock is
// process-wide, keyed by conversation id, and its entry goes once nobody
// holds or waits for it.
//
// Every function blocks the calling thread; all are safe from any thread.
#pragma once

#include "app/chat/chat_state.hpp"
#include "app/localdb/conversations.hpp"
#include "app/localdb/mirror.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnelo::app {

// How long the turn task gives the update after a turn.
inline constexpr std::chrono::seconds kMirrorAfterTurnLimit{5};

// The server's copy of a conversation, when one exists.
struct MirrorAnswer {
  std::optional<std::string> server_conversation;
  static constexpr std::string_view json_name = "ChatMirror";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("serverConversation", &MirrorAnswer::server_conversation)};
  }
};
MirrorAnswer mirror_answer(const MirrorState& state);

// The server for a new copy: the account that the conversation's vault lives
// on (the vault record's `server` as stored, trailing '/' kept), else the
// first account; not_found "this device is not enrolled on any server".
ShellResult<std::string> pick_mirror_server(const AppState& state, const ConversationEntry& row);

// The upload objects {bytesBase64, id, mime, name} after the first `skip`, in
// the stored order.
ShellResult<std::vector<nlohmann::json>> mirror_uploads_json(const AppState& state, const std::string& conversation,
                                                             std::int64_t skip);

// The text after the endpoint id's last ':' (the provider id of the server
// forms); the whole id when it holds none.
std::string mirror_endpoint_piece(std::string_view endpoint);

// chat_mirror on (a copy made, or updated when one exists) or off (no server
// call). The conversation must live on this device.
ShellResult<MirrorAnswer> set_chat_mirror(AppState& state, chat::ChatState& chat, const std::string& conversation,
                                          bool enabled);

// Sends what the copy lacks, when the mirror is on. A stop request abandons
// the wait for the lock or the request where it stands (unavailable, the
// state untouched). A not_found answer clears the mirror.
ShellResult<void> mirror_conversation_update(AppState& state, const std::string& conversation,
                                             std::stop_token stop = {});

// Run by the turn task once a device turn's messages are stored: the update
// under a limit of `limit`, which covers the wait for the lock too. Logs
// WARN "chat mirror timed out" or "chat mirror not updated"; never fails.
void mirror_after_turn(AppState& state, const std::string& conversation,
                       std::chrono::milliseconds limit = kMirrorAfterTurnLimit);

}  // namespace tarnelo::app
