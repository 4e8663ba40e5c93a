// A new-message notification: the title and body of one `notify` event, with
// the message's first line when the preview setting asks for it.
//
// The first line comes from the stored message, or from decrypting the
// event's ciphertext under the account's engine hold. The event's `sender`
// is the server's word, so a decrypted body is trusted only as the records
// sync would trust it: decrypted only when the sender's identity key is
// already known, stored readable only when the MLS sender is a device whose
// certificate carries that key and the body passes the message rule. The
// row is stored before the snapshot is saved, so a crash between them can
// never consume a message without keeping it.
//
// Sender names and message lines are escaped for the notification markup.
#pragma once

#include "app/state/app_state.hpp"

#include <optional>
#include <string>

namespace tarnelo::app {

// The first non-blank line, trimmed, at most 140 characters (then "…").
std::optional<std::string> first_message_line(std::string_view text);

// The first line of a message for its notification, or none.
std::optional<std::string> preview_line(AppState& state, const std::string& server, const std::string& ciphertext,
                                        const std::string& conversation, const std::string& message,
                                        const std::string& sender, const std::string& at);

void notify_new_message(AppState& state, std::optional<std::string> server, std::optional<std::string> ciphertext,
                        std::string conversation, std::string message, std::string vault, std::string sender,
                        std::string at, std::string sender_name, bool first_line);

}  // namespace tarnelo::app
