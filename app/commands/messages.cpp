// The messages commands: conversations, people and direct conversations,
// posting, editing, deleting and paging messages, edit history, read
// markers, rooms with their members and roles, the vault's messaging mode,
// muting, and safety numbers with verification marks.
//
// Every command reads its record, then the vault (messages_base), then its
// own ids in the order given, and only then talks to the server or the
// account's messaging engine. Commands that only change what the server
// keeps answer {}; the lists and room creation pass the server's answer on.
#include "app/commands/mod.hpp"
#include "app/messages/frame.hpp"
#include "app/messages/page.hpp"
#include "app/messages/post.hpp"
#include "app/messages/safety.hpp"
#include "app/mls/engines.hpp"
#include "app/mls/group_change.hpp"
#include "app/mls/message_view.hpp"
#include "app/png.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "e2e/groups.hpp"
#include "e2e/history.hpp"
#include "e2e/identities.hpp"
#include "e2e/membership.hpp"
#include "e2e/mentions.hpp"
#include "e2e/roster.hpp"
#include "base/try.hpp"

#include <functional>

namespace tarnelo::app {

namespace json = base::json;

namespace {

using contracts::unexpected;

// Shared by messages_conversations, messages_people and messages_verified, which need nothing but
// the vault.
struct VaultArgs {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &VaultArgs::vault)}; }
};

struct DirectArgs {
  std::string vault;
  std::string user;
  static constexpr std::string_view json_name = "DirectArgs";
  // The tuple order matters as well as the names: a record can also arrive as a JSON array, whose
  // elements are matched by position. Here element 0 is the vault and element 1 the user, so
  // swapping the two fields would swap their values for such callers.
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &DirectArgs::vault), json::field("user", &DirectArgs::user)};
  }
};

struct PageArgs {
  std::string vault;
  std::string conversation;
  // Id of the message to page back from. Absent and empty mean the same to messages_page, which
  // checks the id only when there is text in it.
  std::optional<std::string> before;
  // Left out, it becomes 50 in messages_page. No range is checked in this file; the number goes to
  // read_page as it came.
  std::optional<std::uint32_t> limit;
  static constexpr std::string_view json_name = "PageArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &PageArgs::vault), json::field("conversation", &PageArgs::conversation),
                      json::field("before", &PageArgs::before), json::field("limit", &PageArgs::limit)};
  }
};

struct PostArgs {
  std::string vault;
  std::string conversation;
  std::string text;
  // Kept as raw JSON while the record is read. messages_post turns each element into the request's
  // form with message_refs_of, in the order given.
  std::vector<nlohmann::json> refs;
  // The one field after the conversation that has to be present. It is last, at position 4, which
  // run_messages_post relies on when it words the error for a short array.
  std::string clientId;
  static constexpr std::string_view json_name = "PostArgs";
  // A field added, removed or moved here also changes the limits and the text written by hand in
  // run_messages_post, which count five fields with clientId at index 4.
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &PostArgs::vault), json::field("conversation", &PostArgs::conversation),
                      json::field_default("text", &PostArgs::text), json::field_default("refs", &PostArgs::refs),
                      json::field("clientId", &PostArgs::clientId)};
  }
};

struct EditArgs {
  std::string vault;
  std::string conversation;
  std::string message;
  std::string text;
  // Optional around the list, so that "refs not mentioned" and "an empty list of refs" stay two
  // different requests all the way to edit_message.
  std::optional<std::vector<nlohmann::json>> refs;
  static constexpr std::string_view json_name = "EditArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &EditArgs::vault), json::field("conversation", &EditArgs::conversation),
                      json::field("message", &EditArgs::message), json::field_default("text", &EditArgs::text),
                      json::field("refs", &EditArgs::refs)};
  }
};

// Names one message in one conversation; used for deleting it and for reading its earlier
// versions.
struct MessageArgs {
  std::string vault;
  std::string conversation;
  std::string message;
  static constexpr std::string_view json_name = "MessageArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MessageArgs::vault), json::field("conversation", &MessageArgs::conversation),
                      json::field("message", &MessageArgs::message)};
  }
};

struct ReadArgs {
  std::string vault;
  std::string conversation;
  // A message id, checked as such in messages_read before it is sent.
  std::string upTo;
  static constexpr std::string_view json_name = "ReadArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &ReadArgs::vault), json::field("conversation", &ReadArgs::conversation),
                      json::field("upTo", &ReadArgs::upTo)};
  }
};

struct RoomCreateArgs {
  std::string vault;
  std::string title;
  // May be left out, which leaves the list empty: a room can be asked for with no one else named.
  std::vector<std::string> members;
  std::optional<std::string> history;
  static constexpr std::string_view json_name = "RoomCreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomCreateArgs::vault), json::field("title", &RoomCreateArgs::title),
                      json::field_default("members", &RoomCreateArgs::members),
                      json::field("history", &RoomCreateArgs::history)};
  }
};

struct RoomRenameArgs {
  std::string vault;
  std::string conversation;
  std::string title;
  static constexpr std::string_view json_name = "RoomRenameArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomRenameArgs::vault),
                      json::field("conversation", &RoomRenameArgs::conversation),
                      json::field("title", &RoomRenameArgs::title)};
  }
};

// Used by messages_room_delete. The conversation id is the room's id: the room paths are built
// from it.
struct RoomArgs {
  std::string vault;
  std::string conversation;
  static constexpr std::string_view json_name = "RoomArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomArgs::vault), json::field("conversation", &RoomArgs::conversation)};
  }
};

struct RoomAddArgs {
  std::string vault;
  std::string conversation;
  // Sent to the server and then filed as the add request on this device's engine, the same list in
  // both places.
  std::vector<std::string> users;
  std::optional<std::string> history;
  static constexpr std::string_view json_name = "RoomAddArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomAddArgs::vault), json::field("conversation", &RoomAddArgs::conversation),
                      json::field("users", &RoomAddArgs::users), json::field("history", &RoomAddArgs::history)};
  }
};

struct RoomRoleArgs {
  std::string vault;
  std::string conversation;
  std::string user;
  // Sent on as text by messages_room_role, which does not compare it with a list of roles.
  std::string role;
  static constexpr std::string_view json_name = "RoomRoleArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomRoleArgs::vault), json::field("conversation", &RoomRoleArgs::conversation),
                      json::field("user", &RoomRoleArgs::user), json::field("role", &RoomRoleArgs::role)};
  }
};

struct RoomMemberArgs {
  std::string vault;
  std::string conversation;
  std::string user;
  static constexpr std::string_view json_name = "RoomMemberArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RoomMemberArgs::vault),
                      json::field("conversation", &RoomMemberArgs::conversation),
                      json::field("user", &RoomMemberArgs::user)};
  }
};

struct MuteArgs {
  std::string vault;
  std::string conversation;
  bool muted = false;
  static constexpr std::string_view json_name = "MuteArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MuteArgs::vault), json::field("conversation", &MuteArgs::conversation),
                      json::field("muted", &MuteArgs::muted)};
  }
};

struct ModeArgs {
  std::string vault;
  // Accepted as exactly "e2e" or "records"; messages_mode_set refuses other text before it asks
  // the server.
  std::string mode;
  static constexpr std::string_view json_name = "ModeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &ModeArgs::vault), json::field("mode", &ModeArgs::mode)};
  }
};

// Has the same fields as DirectArgs but its own json_name; used by messages_safety.
struct PersonArgs {
  std::string vault;
  std::string user;
  static constexpr std::string_view json_name = "PersonArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &PersonArgs::vault), json::field("user", &PersonArgs::user)};
  }
};

struct VerifyArgs {
  std::string vault;
  std::string user;
  // Text of a QR code read from the other person's screen. When present it decides alone, and
  // identityPub and verified are not looked at.
  std::optional<std::string> scanned;
  // The key to mark when nothing was scanned. Left out, the key stored on this device is used.
  std::optional<std::string> identityPub;
  // The mark to set when nothing was scanned. Left out, it counts as true; false takes the mark
  // away.
  std::optional<bool> verified;
  static constexpr std::string_view json_name = "VerifyArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &VerifyArgs::vault), json::field("user", &VerifyArgs::user),
                      json::field("scanned", &VerifyArgs::scanned), json::field("identityPub", &VerifyArgs::identityPub),
                      json::field("verified", &VerifyArgs::verified)};
  }
};

// The history option of every request that puts people into a room: the
// argument is read and never changes it.
constexpr const char* kFromNow = "from_now";

// A request whose answer is dropped: that it succeeded is the answer.
ShellResult<Done> changed(ShellResult<nlohmann::json> answer) {
  // Returns early with the server's error. On success the JSON body goes no further than this
  // function, whatever it holds.
  TARNELO_TRY(answer);
  return Done{};
}

// --- conversations, people, direct ------------------------------------------

// Notes on this device's engine whom its user asked into a conversation (or
// took out): the engine brings into a group only those, besides further
// devices of people in it already. The server has taken the change by then,
// so a failure here is logged, not answered.
void note_member_change(AppState& state, const std::string& server_url, std::string_view conversation,
                        const std::function<e2e::E2eResult<void>(e2e::E2eEngine&)>& change) {
  // Returns nothing, so "return warn(...)" below both logs the reason and leaves the function.
  auto warn = [&](const std::string& error) {
    log::warn("tarnelo_lib::mls", "member request not kept",
              {{"conversation", std::string(conversation)}, {"error", error}});
  };
  // The handle is only a reference to the engine; the change needs the hold taken from it. That
  // hold ends with this function, so it is given up before the caller goes on to add_requested_now
  // or to the server.
  auto handle = messaging_engine(state, server_url);
  if (!handle) return warn(handle.error().message);
  auto hold = EngineHold::take(*handle);
  if (!hold) return warn(hold.error().message);
  // The change runs here, before the function returns, which is why callers may pass lambdas that
  // capture their locals by reference.
  if (auto r = change(hold->engine()); !r) warn(r.error().display());
}

// Only the device that was asked brings the people in: it does so at once,
// so that what the user's other devices post next reaches them. Best effort:
// the next page of this device does it otherwise.
void add_requested_now(AppState& state, const MessagesBase& base, const std::string& conversation) {
  // Works on the requests that note_member_change has filed, so it has to come after it. Failure
  // is logged at debug level, lower than a request that was not kept, because the request remains
  // and a later page picks it up.
  if (auto done = run_group_change(state, base.server, base.vault, conversation); !done)
    log::debug("tarnelo_lib::mls", "requested members not added yet",
               {{"conversation", conversation}, {"error", done.error().message}});
}

// The id of the conversation a server answer describes, when it is one of
// the kind asked for (a direct conversation with exactly `with`, or a room)
// and new to this device: an answer naming a conversation the device is in
// already would file the request there, and the device would bring the
// people it names into a conversation its user never asked them into.
std::optional<std::string> answered_conversation(AppState& state, const MessagesBase& base, const nlohmann::json& answer,
                                                 std::string_view kind, const std::optional<std::string>& with) {
  // An answer of an unexpected shape gives nullopt without a log line. The caller still passes
  // that answer on; it only files no member request.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("id");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  // The id comes from the server, so it goes through the same check as an id from the user before
  // it reaches the engine or a lookup.
  auto id = contracts::ref_id_error(it->get<std::string>(), "conversation");
  if (!id) return std::nullopt;
  if (e2e::json_string_field(answer, "kind") != kind) return std::nullopt;
  // Compared with the person the user named, not merely tested for presence: asked for "u7", an
  // answer with "u9" files nothing. For a room, with is nullopt and this test is skipped.
  if (with && e2e::json_string_field(answer, "with") != *with) return std::nullopt;
  // Kept until the function returns: the newness test below needs its engine, and the list lookup
  // further down needs its server.
  auto session = hold_messaging_engine(state, base.server);
  if (!session) return std::nullopt;
  auto fresh = e2e::conversation_is_new(session->engine(), *id);
  // Two different cases end here: the engine could not tell (fresh holds an error), or it could
  // and the conversation is already known (fresh holds false). Both refuse, and the log entry says
  // which it was. Dereferencing fresh is allowed only after the first test.
  if (!fresh || !*fresh) {
    log::warn("tarnelo_lib::mls", "member request not kept",
              {{"conversation", *id}, {"error", fresh ? "the answer names a conversation this device is in" : fresh.error().display()}});
    return std::nullopt;
  }
  // A direct conversation is the one the user's list shows with that person:
  // an answer may name any conversation new to this device, a room among
  // them, and the request would bring the person into it.
  if (with) {
    // Asks about the conversation a second time, through the list, instead of relying on the
    // answer to the creating request alone.
    auto shown = e2e::shown_conversation(*session->server, base.vault, *id);
    // The order of the tests matters: error first, then "not in the list", and only then the
    // entry's contents. The user list must equal a list of just that person, so for "u7" the entry
    // ["u7"] passes, while [] and ["u7", "u9"] are refused.
    if (!shown || !*shown || (*shown)->kind != "direct" || (*shown)->users != std::vector<std::string>{*with}) {
      log::warn("tarnelo_lib::mls", "member request not kept",
                {{"conversation", *id},
                 {"error", shown ? "the conversation list does not show it as this direct conversation"
                                 : shown.error().display()}});
      return std::nullopt;
    }
  }
  // Reached only when each test above has passed. Callers take a value here as leave to file a
  // founding request under this id.
  return *id;
}

// Makes and uploads 20 key packages when the server holds fewer than ten,
// or when the engine started over from an empty state (those the server
// holds are for the state set aside). Never fails the caller: no account is
// silent, anything else is logged.
void top_up_key_packages(AppState& state, const std::string& server_url) {
  auto session = hold_messaging_engine(state, server_url);
  // The session stays held through the server calls below, up to the end of the function, so
  // counting, making, saving and marking all work on the same engine.
  if (!session) return;
  e2e::MlsServer& server = *session->server;
  auto warn = [&](const e2e::E2eError& e) {
    log::warn("tarnelo_lib::mls", "key packages not uploaded", {{"server", server_url}, {"error", e.display()}});
  };
  auto count = server.call("GET", "/devices/me/key-packages", std::nullopt);
  if (!count) return warn(count.error());
  // When the answer is not an object, end() is just a placeholder. The condition below tests
  // is_object() again before it compares or reads this iterator, and that order must stay.
  const auto held = count->is_object() ? count->find("count") : count->end();
  // Asked whatever the count says: after a start from an empty state, even a full stock on the
  // server is of no use, because this engine lacks the private keys that belong to it.
  auto started_over = e2e::state_set_aside(session->engine());
  if (!started_over) return warn(started_over.error());
  // Returns when enough are in stock. A count of 10 passes the test and ends here; 9 does not, and
  // new packages are made. A count that is missing, negative or not a whole number fails the test
  // too, so an unclear answer leads to an upload and not to running out.
  if (!*started_over && count->is_object() && held != count->end() && held->is_number_unsigned() &&
      held->get<std::uint64_t>() > 9)
    return;
  auto made = e2e::new_key_packages(session->engine());
  if (!made) return warn(made.error());
  // Saved before the upload. The private keys of a key package exist only on this device, so a
  // package that reached the server before its keys were stored could, after a crash, be used by
  // others to add a device unable to join.
  if (auto saved = e2e::save_e2e_snapshot(session->engine()); !saved) return warn(saved.error());
  nlohmann::json list = nlohmann::json::array();
  // The packages are bytes and JSON carries text, so each is encoded as base64url.
  for (const auto& kp : *made) list.push_back(base::base64url_encode(kp));
  if (auto up = server.call("POST", "/devices/me/key-packages", nlohmann::json{{"keyPackages", list}}); !up)
    return warn(up.error());
  // Comes last, after the server has accepted the list. Each failure above returns first, so the
  // renewal is not recorded and a later call can try again.
  if (auto marked = e2e::mark_key_packages_renewed(session->engine()); !marked) return warn(marked.error());
}

// A server out of reach is named before the error, as a sync names it
// ("Can't reach Home: the server cannot be reached: …").
ShellError naming_unreachable(const AppState& state, const std::string& server, ShellError error) {
  // Only Unavailable gets the server's name put in front; other errors pass through with code and
  // text unchanged.
  if (error.code != contracts::ErrorCode::Unavailable) return error;
  // Trimmed so that an address written with a trailing slash still equals the one in the registry.
  const std::string url = trim_trailing_slashes(server);
  // The address itself stands in when no record matches or the matching record has an empty name,
  // so the message names something in either case.
  std::string name = url;
  for (const ServerRecord& s : registry_snapshot(state).servers)
    if (s.url == url && !s.name.empty()) name = s.name;
  error.message = "Can't reach " + name + ": " + error.message;
  return error;
}

// Besides listing, this is where the device's stock of key packages is looked after. The list is
// read first: when the server cannot be reached, the command ends with the named error and the
// top-up is not tried.
ShellResult<nlohmann::json> messages_conversations(AppState& state, VaultArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto list = server_read(state, base->server, base->path + "/conversations");
  if (!list) return contracts::unexpected(naming_unreachable(state, base->server, std::move(list.error())));
  // Runs before the list is returned but cannot change it, since its failures are logged and not
  // passed back.
  top_up_key_packages(state, base->server);
  return list;
}

// The server's answer is returned as it came, error or list; nothing on this device is read into
// it or changed by it.
ShellResult<nlohmann::json> messages_people(AppState& state, VaultArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  return server_json(state, base->server, "GET", base->path + "/people");
}

// Creates the conversation on the server first, then files the request for its one other member
// and tries to bring that person in. Nothing after the server call can fail the command: if the
// answer does not pass answered_conversation, or the engine cannot be used, the caller still gets
// the server's answer.
ShellResult<nlohmann::json> messages_direct(AppState& state, DirectArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto answer = server_json(state, base->server, "POST", base->path + "/direct", nlohmann::json{{"user", args.user}});
  if (!answer) return answer;
  if (auto conversation = answered_conversation(state, *base, *answer, "direct", args.user)) {
    // A founding request, as in messages_room_create, and unlike messages_room_add, which files
    // one for a conversation that exists already.
    note_member_change(state, base->server, *conversation, [&](e2e::E2eEngine& engine) {
      return e2e::request_founding_member_add(engine, *conversation, {args.user});
    });
    add_requested_now(state, *base, *conversation);
  }
  return answer;
}

// --- messages -----------------------------------------------------------------

ShellResult<nlohmann::json> messages_post(AppState& state, PostArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  // The refs start empty and are filled below. Text and clientId are moved out of args, so
  // args.text and args.clientId must not be read after this line.
  PostRequest request{*conversation, std::move(args.text), {}, std::move(args.clientId)};
  for (const auto& ref : args.refs) request.refs.push_back(message_refs_of(ref));
  auto message = post_message(state, *base, request);
  TARNELO_TRY(message);
  // Answers with the message as post_message returned it, in the view form that messages_edit uses
  // too.
  return message_view_json(state, *message);
}

// PostArgs as an array names the position of the missing `clientId` (the
// fields between are optional), not the array's length.
CommandOutcome run_messages_post(Program& program, const json::Node& args) {
  // The record is read here by hand, because the error text may have to be replaced before it is
  // answered.
  auto record = json::read_node<PostArgs>(args);
  if (!record) {
    std::string text = record.error().message;
    // Sizes 2 to 4 hold vault and conversation but lack clientId. An array of 2 would otherwise be
    // reported by its own length, 2, although text and refs may be missing; the text is set to 4,
    // the index of clientId. Arrays of 0 or 1 miss an earlier required field and keep their own
    // message, as do other kinds of error.
    if (args.is_array() && args.items.size() >= 2 && args.items.size() < 5 && text.starts_with("invalid length "))
      text = "invalid length 4, expected struct PostArgs with 5 elements";
    // A record that cannot be read is an ArgumentFault, a different outcome from the ShellError
    // that messages_post gives for a failed command.
    return ArgumentFault{std::move(text)};
  }
  return messages_post(program.state(), std::move(*record));
}

// Checks vault, conversation and message in that order, so with several bad values the caller
// hears about the first of them.
ShellResult<nlohmann::json> messages_edit(AppState& state, EditArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  auto message = contracts::ref_id_error(args.message, "message");
  TARNELO_TRY(message);
  EditRequest request{*conversation, *message, std::move(args.text), std::nullopt};
  if (args.refs) {
    // The list is created before the loop, so that refs given as [] reach edit_message as an empty
    // list and not as nullopt.
    request.refs.emplace();
    for (const auto& ref : *args.refs) request.refs->push_back(message_refs_of(ref));
  }
  auto edited = edit_message(state, *base, request);
  TARNELO_TRY(edited);
  return message_view_json(state, *edited);
}

ShellResult<Done> messages_delete(AppState& state, MessageArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  auto message = contracts::ref_id_error(args.message, "message");
  TARNELO_TRY(message);
  // Both ids have passed their check, so the path is made of checked ids and fixed text. The
  // conversation id comes first, then the message id.
  return changed(
      server_json(state, base->server, "DELETE", base->path + "/conversations/" + *conversation + "/" + *message));
}

// The versions come from this device's engine, not from a request to the server for the history.
ShellResult<nlohmann::json> messages_history(AppState& state, MessageArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  auto message = contracts::ref_id_error(args.message, "message");
  TARNELO_TRY(message);
  auto handle = messaging_engine(state, base->server);
  TARNELO_TRY(handle);
  std::vector<e2e::LocalVersion> versions;
  {
    // The inner block limits the hold to the read. The versions are moved out, and the JSON with
    // its refs is built after the engine has been given up.
    auto hold = EngineHold::take(*handle);
    TARNELO_TRY(hold);
    auto read = e2e::message_versions(hold->engine(), *conversation, *message);
    // Engine calls report an E2eError while commands answer a ShellError, so the error has to be
    // converted; TARNELO_TRY is used here for results that already carry a ShellError.
    if (!read) return unexpected(e2e::to_shell_error(read.error()));
    versions = std::move(*read);
  }
  nlohmann::json out = nlohmann::json::array();
  // One budget for the whole answer: each ref of each version draws on it through the pointer.
  // Declared inside the loop, it would start afresh for each version and no longer bound the
  // total.
  PreviewBudget budget;
  for (const auto& v : versions) {
    nlohmann::json refs = nlohmann::json::array();
    for (const auto& ref : v.refs) refs.push_back(message_refs_json(state, ref, &budget));
    out.push_back({{"at", v.at}, {"refs", std::move(refs)}, {"text", v.text}});
  }
  return out;
}

ShellResult<nlohmann::json> messages_page(AppState& state, PageArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  // Without a limit the page asks for 50 messages; a given limit, 0 included, is passed on as it
  // is.
  PageRequest request{*conversation, std::nullopt, args.limit.value_or(50)};
  // An empty string is treated like a missing one, so a caller may send "" for the first page and
  // does not get an id error.
  if (args.before && !args.before->empty()) {
    auto before = contracts::ref_id_error(*args.before, "message");
    TARNELO_TRY(before);
    request.before = *before;
  }
  auto page = read_page(state, *base, request);
  TARNELO_TRY(page);
  // These four members are in each successful answer. The three below are added only when the page
  // has them, so a reader of the answer must test for their presence and not expect null.
  nlohmann::json out{
      {"messages", page_views_json(state, page->page.messages)}, {"more", page->page.more}, {"offline", page->offline}, {"e2e", page->e2e}};
  if (page->not_kept) out["syncNotKept"] = *page->not_kept;
  if (page->not_joined) out["notJoined"] = *page->not_joined;
  // An absent roster and an empty one differ: the first leaves the member out, the second gives
  // []. Within an entry, "user" is present in either case and is null when the key has no user
  // assigned.
  if (page->roster) {
    nlohmann::json roster = nlohmann::json::array();
    for (const auto& r : *page->roster)
      roster.push_back({{"devices", r.devices},
                        {"identityPub", r.identityPub},
                        {"user", r.user ? nlohmann::json(*r.user) : nlohmann::json()}});
    out["roster"] = std::move(roster);
  }
  return out;
}

ShellResult<Done> messages_read(AppState& state, ReadArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  auto up_to = contracts::ref_id_error(args.upTo, "message");
  TARNELO_TRY(up_to);
  // One marker for everything up to the message, not one request per message. The value sent is
  // the checked id, not the raw argument.
  return changed(server_json(state, base->server, "POST", base->path + "/conversations/" + *conversation + "/read",
                             nlohmann::json{{"upTo", *up_to}}));
}

// --- rooms ---------------------------------------------------------------------

ShellResult<nlohmann::json> messages_room_create(AppState& state, RoomCreateArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  // The history sent is the constant, not args.history, so a caller's choice there has no effect.
  auto answer = server_json(state, base->server, "POST", base->path + "/rooms",
                            nlohmann::json{{"title", args.title}, {"members", args.members}, {"history", kFromNow}});
  if (!answer) return answer;
  // With no person to compare, answered_conversation checks the id, the kind "room" and that the
  // conversation is new to this device; the lookup in the conversation list belongs to direct
  // conversations.
  if (auto conversation = answered_conversation(state, *base, *answer, "room", std::nullopt)) {
    note_member_change(state, base->server, *conversation, [&](e2e::E2eEngine& engine) {
      // The people filed are those the user named in the arguments. They are not taken from the
      // answer, so the server cannot add names to the request.
      return e2e::request_founding_member_add(engine, *conversation, args.members);
    });
    add_requested_now(state, *base, *conversation);
  }
  return answer;
}

ShellResult<Done> messages_room_rename(AppState& state, RoomRenameArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  // Changes the title alone; the answer is reduced to success or error by changed.
  return changed(server_json(state, base->server, "PATCH", base->path + "/rooms/" + *conversation,
                             nlohmann::json{{"title", args.title}}));
}

ShellResult<Done> messages_room_delete(AppState& state, RoomArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  // The id is checked before the path is built, since it decides which room the DELETE is aimed
  // at.
  return changed(server_json(state, base->server, "DELETE", base->path + "/rooms/" + *conversation));
}

// The conversation id comes from the user and not from an answer, so the tests of
// answered_conversation are not needed here.
ShellResult<Done> messages_room_add(AppState& state, RoomAddArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  auto answer = server_json(state, base->server, "POST", base->path + "/rooms/" + *conversation + "/members",
                            nlohmann::json{{"users", args.users}, {"history", kFromNow}});
  // Leaves before anything is noted: if the server refuses the people, no request for them is left
  // on this device.
  TARNELO_TRY(answer);
  note_member_change(state, base->server, *conversation, [&](e2e::E2eEngine& engine) {
    return e2e::request_member_add(engine, *conversation, args.users);
  });
  add_requested_now(state, *base, *conversation);
  return Done{};
}

// The path of one member: the id is checked, then encoded as one segment.
ShellResult<std::string> member_path(const MessagesBase& base, std::string_view conversation_text,
                                     std::string_view user) {
  // Serves the role and the remove command. The conversation is checked first, so a bad
  // conversation is reported even when the user id is bad as well.
  auto conversation = contracts::ref_id_error(conversation_text, "conversation");
  TARNELO_TRY(conversation);
  auto checked = check_user_id(user);
  TARNELO_TRY(checked);
  return base.path + "/rooms/" + *conversation + "/members/" + user_path_segment(*checked);
}

ShellResult<Done> messages_room_role(AppState& state, RoomRoleArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto path = member_path(*base, args.conversation, args.user);
  TARNELO_TRY(path);
  // The same path as for removal; the method, PATCH here and DELETE there, tells the two apart.
  return changed(server_json(state, base->server, "PATCH", *path, nlohmann::json{{"role", args.role}}));
}

ShellResult<Done> messages_room_remove(AppState& state, RoomMemberArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto path = member_path(*base, args.conversation, args.user);
  // A bad id ends the command here, before the withdrawal below, so nothing is changed on this
  // device for a request that could not be sent.
  TARNELO_TRY(path);
  // Withdrawn before asking: should the answer be lost, the server still
  // cannot bring the person back through this device.
  const auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  // member_path returns just the finished path, so the ids are checked again to get them on their
  // own. They have passed there already, with the same arguments.
  const auto user = check_user_id(args.user);
  if (conversation && user)
    note_member_change(state, base->server, *conversation, [&](e2e::E2eEngine& engine) {
      return e2e::withdraw_member_add(engine, *conversation, *user);
    });
  // Sent even when the withdrawal failed, since note_member_change logs its errors and returns
  // nothing.
  return changed(server_json(state, base->server, "DELETE", *path));
}

// --- mode and mute --------------------------------------------------------------

ShellResult<Done> messages_mode_set(AppState& state, ModeArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  if (args.mode != "e2e" && args.mode != "records")
    return unexpected(contracts::bad_request_error("mode is e2e or records"));
  return changed(server_json(state, base->server, "PUT", base->path + "/mode", nlohmann::json{{"mode", args.mode}}));
}

ShellResult<Done> messages_mute(AppState& state, MuteArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto conversation = contracts::ref_id_error(args.conversation, "conversation");
  TARNELO_TRY(conversation);
  // Sends the wanted state instead of a toggle, so repeating the command with the same value asks
  // for the same result.
  return changed(server_json(state, base->server, "PUT", base->path + "/conversations/" + *conversation + "/mute",
                             nlohmann::json{{"muted", args.muted}}));
}

// --- safety numbers ----------------------------------------------------------------

struct Person {
  MessagesBase base;
  std::string user;
  std::string own;
  // A handle, not a hold: the engine is not held while a Person is passed around. Each command
  // takes its own EngineHold and decides how long it lasts.
  SharedEngine handle;
};

// Vault, user id, own user id, engine: the first four steps of both.
ShellResult<Person> person_of(AppState& state, std::string_view vault, std::string_view user) {
  // The steps run in order and the first failure is the answer, so a bad user id is reported
  // before a missing account or an engine that cannot be opened.
  auto base = messages_base(state, vault);
  TARNELO_TRY(base);
  auto checked = check_user_id(user);
  TARNELO_TRY(checked);
  auto own = messaging_account_of(state, base->server);
  TARNELO_TRY(own);
  auto handle = messaging_engine(state, base->server);
  TARNELO_TRY(handle);
  return Person{std::move(*base), std::move(*checked), std::move(*own), std::move(*handle)};
}

// A person's safety number. A person this device holds no key for is known
// false with the number's members left out; a known one's "identityPub" is
// null when no key of theirs is stored.
struct Safety {
  std::optional<std::string> digits;
  std::optional<std::vector<std::string>> groups;
  // The outer optional decides whether the member appears, the inner one whether it is a text or
  // null. Flattening it to one optional would make "no number at all" and "number, but no stored
  // key" look alike.
  std::optional<std::optional<std::string>> identity_pub;
  bool known = false;
  std::optional<std::string> qr;
  // The code in qr drawn as a PNG image and written in base64.
  std::optional<std::string> qr_png;
  std::string user;
  bool verified = false;
  static constexpr std::string_view json_name = "Safety";
  static constexpr auto json_fields() {
    return std::tuple{json::field("digits", &Safety::digits),   json::field("groups", &Safety::groups),
                      json::field("identityPub", &Safety::identity_pub), json::field("known", &Safety::known),
                      json::field("qr", &Safety::qr),           json::field("qrPng", &Safety::qr_png),
                      json::field("user", &Safety::user),       json::field("verified", &Safety::verified)};
  }
};

ShellResult<Safety> messages_safety(AppState& state, PersonArgs args) {
  auto person = person_of(state, args.vault, args.user);
  TARNELO_TRY(person);
  std::optional<SafetyNumber> number;
  std::optional<std::string> key;
  bool verified = false;
  {
    // Number, key and mark are read under one hold, so they describe the same state of the engine.
    // Drawing the picture comes after the block and does not keep the engine held.
    auto hold = EngineHold::take(person->handle);
    TARNELO_TRY(hold);
    auto n = safety_number(hold->engine(), person->own, person->user);
    if (!n) return unexpected(e2e::to_shell_error(n.error()));
    auto k = e2e::stored_identity_key(hold->engine(), person->user);
    if (!k) return unexpected(e2e::to_shell_error(k.error()));
    auto v = e2e::is_verified(hold->engine(), person->user);
    if (!v) return unexpected(e2e::to_shell_error(v.error()));
    number = std::move(*n);
    key = std::move(*k);
    verified = *v;
  }
  Safety out;
  out.user = person->user;
  // No number is an answer and not an error: known and verified keep their default false, and the
  // optional members stay empty, whatever was read for the key and the mark.
  if (!number) return out;
  // Drawn before out is filled and before qr is moved out of number. A failure here fails the
  // whole command instead of giving a number without its picture.
  auto png = qr_png(number->qr);
  TARNELO_TRY(png);
  // The groups have to be made before the next line, which moves the digits away; swapped, they
  // would be cut from a moved-from string.
  out.groups = group_digits(number->digits);
  out.digits = std::move(number->digits);
  // Sets the outer optional even when key is empty, because the whole optional becomes its value.
  // That is how a known person without a stored key gets null here.
  out.identity_pub = std::move(key);
  out.known = true;
  out.qr = std::move(number->qr);
  out.qr_png = base::base64_encode(*png);
  out.verified = verified;
  return out;
}

// Whether the person's key is now marked verified.
struct VerifiedMark {
  // Filled from what the engine reports after the change, not from what the caller asked for.
  bool verified = false;
  static constexpr std::string_view json_name = "VerifiedMark";
  static constexpr auto json_fields() { return std::tuple{json::field("verified", &VerifiedMark::verified)}; }
};

// Two ways to a mark: a scanned code, which must match and then marks the stored key as verified,
// or the caller's own word, with an optional key and flag.
ShellResult<VerifiedMark> messages_verify(AppState& state, VerifyArgs args) {
  auto person = person_of(state, args.vault, args.user);
  TARNELO_TRY(person);
  bool verified = false;
  {
    auto hold = EngineHold::take(person->handle);
    TARNELO_TRY(hold);
    // One hold covers reading the key, comparing the code and setting the mark, so the key that
    // gets marked is the one that was read at the start.
    e2e::E2eEngine& engine = hold->engine();
    auto stored = e2e::stored_identity_key(engine, person->user);
    if (!stored) return unexpected(e2e::to_shell_error(stored.error()));
    if (!*stored)
      return unexpected(contracts::not_found_error(
          "this device has not seen that person's key yet: open a conversation with them first"));
    // Two steps to the text: the result has been tested for an error and the optional for a value
    // just above.
    std::string key = **stored;
    // What a scan leads to: on a match, key and flag keep these starting values.
    bool flag = true;
    if (args.scanned) {
      auto number = safety_number(engine, person->own, person->user);
      if (!number) return unexpected(e2e::to_shell_error(number.error()));
      if (!*number) return unexpected(contracts::not_found_error("no safety number for that person yet"));
      // The scanned text is compared with the code this device worked out for the pair. Only Match
      // goes on to the marking; the other two return different errors, so the user can tell a
      // foreign QR code from differing keys.
      switch (parse_safety_qr((*number)->qr, *args.scanned)) {
        case SafetyScan::NotASafetyCode:
          return unexpected(contracts::bad_request_error("that QR code is not a Tarnelo safety code"));
        case SafetyScan::Mismatch:
          return unexpected(contracts::conflict_error("the codes don't match: one of you has a different key for the other"));
        case SafetyScan::Match: break;
      }
    } else {
      // The caller's key replaces the stored one as it came, without being compared in this
      // function; set_verified_mark receives it. Even so, a person with no stored key has been
      // turned away above.
      if (args.identityPub) key = *args.identityPub;
      flag = args.verified.value_or(true);
    }
    auto mark = e2e::set_verified_mark(engine, person->user, key, flag);
    if (!mark) return unexpected(e2e::to_shell_error(mark.error()));
    verified = mark->verified;
  }
  // Started after the hold has ended with its block, and only when the mark was set: each failure
  // above has already returned.
  spawn_account_list_sync(state);
  return VerifiedMark{verified};
}

// Lists the verified users from the engine of the vault's server; the vault serves to find that
// server.
ShellResult<nlohmann::json> messages_verified(AppState& state, VaultArgs args) {
  auto base = messages_base(state, args.vault);
  TARNELO_TRY(base);
  auto handle = messaging_engine(state, base->server);
  TARNELO_TRY(handle);
  auto hold = EngineHold::take(*handle);
  TARNELO_TRY(hold);
  auto users = e2e::verified_users(hold->engine());
  if (!users) return unexpected(e2e::to_shell_error(users.error()));
  // With no one verified this is an empty array, not null.
  return nlohmann::json(*users);
}

}  // namespace

// Each line below ties a command's name to its argument record and the function that runs it.
// Commands that answer with their own type, such as Done or Safety, have a TARNELO_ANSWER line as
// well; those returning plain JSON have none.
TARNELO_BODY(messages_conversations, VaultArgs, &messages_conversations);
TARNELO_BODY(messages_people, VaultArgs, &messages_people);
TARNELO_BODY(messages_direct, DirectArgs, &messages_direct);
TARNELO_BODY(messages_page, PageArgs, &messages_page);
// Points to run_messages_post, not to messages_post, so that the reworded error for short arrays
// is used. Naming messages_post here would bypass it.
TARNELO_BODY(messages_post, PostArgs, &run_messages_post);
TARNELO_BODY(messages_edit, EditArgs, &messages_edit);
TARNELO_BODY(messages_delete, MessageArgs, &messages_delete);
TARNELO_ANSWER(messages_delete, Done);
TARNELO_BODY(messages_history, MessageArgs, &messages_history);
TARNELO_BODY(messages_read, ReadArgs, &messages_read);
TARNELO_ANSWER(messages_read, Done);
TARNELO_BODY(messages_room_create, RoomCreateArgs, &messages_room_create);
TARNELO_BODY(messages_room_rename, RoomRenameArgs, &messages_room_rename);
TARNELO_ANSWER(messages_room_rename, Done);
TARNELO_BODY(messages_room_delete, RoomArgs, &messages_room_delete);
TARNELO_ANSWER(messages_room_delete, Done);
TARNELO_BODY(messages_room_add, RoomAddArgs, &messages_room_add);
TARNELO_ANSWER(messages_room_add, Done);
TARNELO_BODY(messages_room_role, RoomRoleArgs, &messages_room_role);
TARNELO_ANSWER(messages_room_role, Done);
TARNELO_BODY(messages_room_remove, RoomMemberArgs, &messages_room_remove);
TARNELO_ANSWER(messages_room_remove, Done);
TARNELO_BODY(messages_mute, MuteArgs, &messages_mute);
TARNELO_ANSWER(messages_mute, Done);
TARNELO_BODY(messages_mode_set, ModeArgs, &messages_mode_set);
TARNELO_ANSWER(messages_mode_set, Done);
TARNELO_BODY(messages_safety, PersonArgs, &messages_safety);
// Must name the type that the function returns, so a changed return type has to be changed here
// too.
TARNELO_ANSWER(messages_safety, Safety);
TARNELO_BODY(messages_verify, VerifyArgs, &messages_verify);
TARNELO_ANSWER(messages_verify, VerifiedMark);
TARNELO_BODY(messages_verified, VaultArgs, &messages_verified);

}  // namespace tarnelo::app
