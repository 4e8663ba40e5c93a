#include "app/messages/post.hpp"

#include "app/mls/engines.hpp"
#include "base/codec.hpp"
#include "base/excerpt.hpp"
#include "e2e/app_messages.hpp"
#include "e2e/groups.hpp"
#include "e2e/identities.hpp"
#include "e2e/members.hpp"
#include "e2e/mentions.hpp"
#include "e2e/records.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <set>
#include <variant>

namespace tarnelo::app {

namespace {

enum class Send { Post, Edit };

struct Sent {
  nlohmann::json answer;
  std::vector<std::string> mentions;  // those of the accepted attempt
  e2e::Bytes ciphertext;  // of the accepted attempt, kept in the outbox
};

// The outbox key of an edit: a post's clientId is the caller's text, so an
// edit's starts with a character no clientId a device makes starts with.
std::string edit_outbox_key(const std::string& message) { return "\x1f" "edit:" + message; }

// The other people of the conversation (the record's people, the sender's
// own user left out) when not one of them has a device in the group: a post
// would reach nobody who could read it. None when someone can, when nobody
// else is listed, or when the server member is in the group (the server
// keeps a readable copy for them).
std::optional<std::vector<std::string>> nobody_else_reads(e2e::E2eEngine& engine, const std::string& conversation,
                                                          const nlohmann::json& record, const std::string& own_user) {
  std::vector<e2e::Person> others;
  for (auto& p : e2e::people_of_answer(record))
    if (p.user != own_user) others.push_back(std::move(p));
  if (others.empty()) return std::nullopt;
  auto group = e2e::load_group(engine, conversation);
  // Encryption reports a group it cannot load in its own words.
  if (!group) return std::nullopt;
  std::set<std::string> keyed;
  for (const auto& m : group->members()) {
    auto who = e2e::member_from_credential(m.credential, m.signature_key);
    if (!who) continue;
    if (std::holds_alternative<e2e::ServerMember>(*who)) return std::nullopt;
    keyed.insert(std::get<e2e::DeviceMember>(*who).cert.identityPub);
  }
  // The names are the server's words and go into the error as they are
  // shown: bounded, without controls or broken UTF-8.
  constexpr std::size_t kNameLimit = 100;
  std::vector<std::string> out;
  for (const auto& p : others) {
    if (keyed.contains(p.identityPub)) return std::nullopt;
    std::string name = base::server_words(p.user, kNameLimit);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// "ann", "ann and bob", "ann, bob and cy"; past three, "ann, bob, cy and
// 4 others": the whole list of a large room is in the details.
std::string joined_names(const std::vector<std::string>& users) {
  constexpr std::size_t kNamed = 3;
  const std::size_t named = users.size() > kNamed + 1 ? kNamed : users.size();
  std::string out;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == users.size() ? " and " : ", ";
    out += users[i];
  }
  if (named < users.size()) out += " and " + std::to_string(users.size() - named) + " others";
  return out;
}

// The attempts of a post or an edit: sync, people, mentions, encryption,
// save, send; a conflict answer starts the whole attempt again.
ShellResult<Sent> send_with_retries(e2e::E2eEngine& engine, e2e::MlsServer& server, const MessagesBase& base,
                                              const std::string& conversation, const e2e::Body& body, Send kind,
                                              const std::string& path, const std::string& client_id,
                                              const std::string& own_user) {
  std::optional<e2e::E2eError> last;
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    engine.set_raced(false);
    auto status = e2e::sync_conversation_records(engine, server, base.vault, conversation, true);
    if (!status) return contracts::unexpected(e2e::to_shell_error(status.error()));
    // Our commit lost to another device's: the winner's commit is in the
    // stream now, read before encrypting, or the message would go out in the
    // epoch the group has left.
    const bool raced = engine.raced();
    if (raced) {
      engine.set_raced(false);
      status = e2e::sync_conversation_records(engine, server, base.vault, conversation, false);
      if (!status) return contracts::unexpected(e2e::to_shell_error(status.error()));
    }
    if (*status != e2e::SyncOutcome::Ready) {
      if (kind == Send::Edit)
        return contracts::unexpected(
            contracts::conflict_error("this device is not in the conversation's encryption group"));
      if (*status == e2e::SyncOutcome::Waiting)
        return contracts::unexpected(contracts::conflict_error(
            "this device is waiting to be added to the conversation's encryption group by another device"));
      return contracts::unexpected(e2e::to_shell_error(e2e::E2eError::not_member(conversation)));
    }
    auto record = server.call("GET", base.path + "/conversations/" + conversation + "/mls", std::nullopt);
    if (!record) return contracts::unexpected(e2e::to_shell_error(record.error()));
    // A message nobody else could ever decrypt is not sent: once a device of
    // theirs publishes its key packages, the next send's sync brings it into
    // the group and the same draft goes out readable.
    if (kind == Send::Post) {
      if (auto unread = nobody_else_reads(engine, conversation, *record, own_user)) {
        // The add our lost commit carried may come in the next attempt.
        if (raced && attempt < kSendAttempts) continue;
        return contracts::unexpected(contracts::ShellError(
            contracts::ErrorCode::Conflict,
            joined_names(*unread) + (unread->size() == 1 ? " has" : " have") +
                " not opened Messages on a device yet, so they could not read this message. It was not sent: "
                "send it again once they have.",
            nlohmann::json{{"unreadableFor", *unread}}));
      }
    }
    const auto mentions = e2e::find_mentions(body.text, e2e::people_of_message(*record));
    auto ciphertext = e2e::encrypt_app_message(engine, conversation, e2e::body_json(body));
    if (!ciphertext) return contracts::unexpected(e2e::to_shell_error(ciphertext.error()));
    // The text is kept before it leaves: a lost answer must not leave this
    // device unable to read its own message, or showing its own edit's
    // earlier text.
    if (auto kept = e2e::keep_outgoing(engine, conversation, *ciphertext, client_id, body, mentions); !kept)
      return contracts::unexpected(e2e::to_shell_error(kept.error()));
    if (auto saved = e2e::save_e2e_snapshot(engine); !saved) return contracts::unexpected(e2e::to_shell_error(saved.error()));
    nlohmann::json request{{"ciphertext", base::base64url_encode(*ciphertext)}, {"mentions", mentions}};
    if (kind == Send::Post) request["clientId"] = client_id;
    auto answer = server.call(kind == Send::Post ? "POST" : "PATCH", path, request);
    if (answer) return Sent{std::move(*answer), mentions, std::move(*ciphertext)};
    if (answer.error().kind != e2e::E2eKind::Conflict)
      return contracts::unexpected(e2e::to_shell_error(e2e::E2eError::transport(answer.error().text)));
    // A conflict proves the server did not take this ciphertext.
    (void)e2e::drop_outgoing(engine, conversation, *ciphertext);
    last = answer.error();
  }
  return contracts::unexpected(e2e::to_shell_error(*last));
}

}  // namespace

nlohmann::json message_refs_of(const nlohmann::json& value) {
  nlohmann::json out = nlohmann::json::object();
  if (!value.is_object()) return out;
  for (const char* key : {"kind", "vault", "path", "line", "uid"}) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_null()) out[key] = *it;
  }
  return out;
}

ShellResult<e2e::LocalMessage> message_not_kept(const std::optional<e2e::LocalMessage>& row) {
  if (!row) return contracts::unexpected(e2e::to_shell_error(e2e::E2eError::internal("message not kept")));
  return *row;
}

ShellResult<e2e::LocalMessage> post_message(AppState& state, const MessagesBase& base, const PostRequest& request) {
  e2e::Body body{request.text, request.refs, std::nullopt};
  auto session = hold_messaging_engine(state, base.server);
  TARNELO_TRY(session);
  auto own = messaging_account_of(state, base.server);
  TARNELO_TRY(own);
  e2e::E2eEngine& engine = session->engine();
  e2e::MlsServer& server = *session->server;
  if (auto rule = e2e::check_message_rule(body); !rule) return contracts::unexpected(e2e::to_shell_error(rule.error()));
  const std::string path = base.path + "/conversations/" + request.conversation;
  auto answer = send_with_retries(engine, server, base, request.conversation, body, Send::Post, path,
                                  request.client_id, *own);
  TARNELO_TRY(answer);
  const auto id = e2e::json_string_field(answer->answer, "id");
  // Kept under "" the next such answer would overwrite it; the message comes
  // back with the records and shows as this device's own, unreadable.
  if (!id) return contracts::unexpected(contracts::internal_error("the server accepted the message without an id"));
  // The message is this user's: an answer naming anyone else is refused (its
  // text stays in the outbox and shows, as this device's, once the records
  // bring it).
  const std::string sender = *own;
  if (auto named = e2e::json_string_field(answer->answer, "sender"); named && *named != sender)
    return contracts::unexpected(contracts::internal_error("the server answered with another sender's message"));
  const std::string at = e2e::json_string_field(answer->answer, "at").value_or("");
  auto existing = e2e::load_message_row(engine, request.conversation, *id);
  if (!existing) return contracts::unexpected(e2e::to_shell_error(existing.error()));
  // Storing would put this user's text under another person's name.
  if (*existing && (*existing)->sender != sender)
    return contracts::unexpected(contracts::internal_error("the server answered with another sender's message"));
  // A message this device holds readable with other content: the post went
  // again under the clientId of one the server already took (a draft changed
  // after its answer was lost). The server kept the first text, and so does
  // this device: writing this body over it would show here what nobody else
  // reads.
  if (*existing && !(*existing)->unreadable && !(*existing)->notice &&
      ((*existing)->text != body.text || (*existing)->refs != body.refs)) {
    if (auto dropped = e2e::drop_outgoing_client(engine, request.conversation, request.client_id); !dropped)
      return contracts::unexpected(e2e::to_shell_error(dropped.error()));
    return **existing;
  }
  if (auto stored = e2e::store_message(engine, request.conversation, *id, sender, at, body, answer->mentions, false);
      !stored)
    return contracts::unexpected(e2e::to_shell_error(stored.error()));
  if (auto dropped = e2e::drop_outgoing_client(engine, request.conversation, request.client_id); !dropped)
    return contracts::unexpected(e2e::to_shell_error(dropped.error()));
  auto row = e2e::load_message_row(engine, request.conversation, *id);
  if (!row) return contracts::unexpected(e2e::to_shell_error(row.error()));
  return message_not_kept(*row);
}

ShellResult<e2e::LocalMessage> edit_message(AppState& state, const MessagesBase& base, const EditRequest& request) {
  auto session = hold_messaging_engine(state, base.server);
  TARNELO_TRY(session);
  e2e::E2eEngine& engine = session->engine();
  e2e::MlsServer& server = *session->server;
  auto stored = e2e::load_message_row(engine, request.conversation, request.message);
  if (!stored) return contracts::unexpected(e2e::to_shell_error(stored.error()));
  // Without the stored message its references would be dropped on every
  // other device, and the edit could not be kept here either.
  if (!*stored)
    return contracts::unexpected(
        contracts::not_found_error("no message " + request.message + " on this device"));
  e2e::Body body{request.text, request.refs ? *request.refs : (*stored)->refs, std::nullopt};
  if (auto rule = e2e::check_message_rule(body); !rule) return contracts::unexpected(e2e::to_shell_error(rule.error()));
  body.edits = request.message;
  const std::string path = base.path + "/conversations/" + request.conversation + "/" + request.message;
  auto answer = send_with_retries(engine, server, base, request.conversation, body, Send::Edit, path,
                                  edit_outbox_key(request.message), std::string());
  TARNELO_TRY(answer);
  const std::string edited_at = e2e::json_string_field(answer->answer, "editedAt").value_or("");
  // Two edits answered within one second share the time; each earlier text
  // keeps a version of its own.
  auto key = e2e::unused_version_key(engine, request.message, edited_at + "-local");
  if (!key) return contracts::unexpected(e2e::to_shell_error(key.error()));
  if (auto saved = e2e::save_edit_version(engine, request.conversation, request.message, *key, edited_at, body); !saved)
    return contracts::unexpected(e2e::to_shell_error(saved.error()));
  // Stored from the answer: the record, when it comes, is not applied again.
  if (auto dropped = e2e::drop_outgoing(engine, request.conversation, answer->ciphertext); !dropped)
    return contracts::unexpected(e2e::to_shell_error(dropped.error()));
  auto row = e2e::load_message_row(engine, request.conversation, request.message);
  if (!row) return contracts::unexpected(e2e::to_shell_error(row.error()));
  return message_not_kept(*row);
}

}  // namespace tarnelo::app
