// A new-message notification: the title and body of one `notify` event, with
// the message's first line when the preview setting asks for it.
//
// The first line comes from the stored message. A message not stored yet is
// brought in by the conversation's records sync (no membership changes)
// under the account's engine hold, never by decrypting the event's
// ciphertext: the sync reads the stream in order, so a backlog from the same
// sender is read first and no message key is used up ahead of it, and an
// edit is never taken for a message. The event's `sender` is the server's
// word: the line is shown only when the stored message is readable, no
// notice, and stored under that same sender.
//
// Sender names and message lines are escaped for the notification markup.
#pragma once

#include "app/state/app_state.hpp"
#include "app/vaults/copy_runtime.hpp"

#include <optional>
#include <string>

namespace tarnelo::app {

// The first non-blank line, trimmed, at most 140 characters (then "…").
std::optional<std::string> first_message_line(std::string_view text);

// The first line of a message for its notification, or none.
std::optional<std::string> preview_line(AppState& state, const std::string& server, const std::string& vault,
                                        const std::string& conversation, const std::string& message,
                                        const std::string& sender);

// Whether the user silenced the conversation: muted in the server's
// conversation list, or the vault's notification level "none". An answer
// that cannot be had or read silences nothing.
bool notification_silenced(AppState& state, const std::string& server, const std::string& vault,
                           const std::string& conversation);

void notify_new_message(AppState& state, const NewMessage& message);

}  // namespace tarnelo::app
