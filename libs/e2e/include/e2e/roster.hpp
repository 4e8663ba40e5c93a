// Who is in a conversation's group, against whom its user has been shown.
//
// The server names a conversation's people twice: in the conversation list
// the user reads (a direct conversation's `with`, a room's members) and in
// the group state's `people`, which nobody reads. Only the first counts as
// shown. A device joins a group only when every identity in the Welcome's
// tree (its signer among them) is its own or that of a person shown, and a
// founding device brings in only those. Who is in a group it is in is the
// group's roster as this device's own MLS state holds it.
//
// A person shown stands for the identity key first seen for that user id
// (trust on first use; safety numbers tell a changed key).
#pragma once

#include "e2e/records.hpp"

namespace tarnelo::e2e {

// A conversation as the server's conversation list shows it to this
// device's user.
struct ShownConversation {
  std::string kind;                // "direct" or "room"
  std::vector<std::string> users;  // a direct conversation: its `with`; a room: its members
  bool records = false;            // the server keeps a readable copy (its member may be in the group)
};

// The entry of `conversation` in a conversation list; none when it is not
// there or is not one the device can read (a direct one without `with`).
std::optional<ShownConversation> shown_in_list(const nlohmann::json& list, std::string_view conversation);
// GET /vaults/{vault}/messages/conversations. A list that is no array is a
// Transport failure: it says nothing of who is shown.
E2eResult<std::optional<ShownConversation>> shown_conversation(MlsServer& server, std::string_view vault,
                                                               std::string_view conversation);

// The members whose identity is neither this device's own nor that of a
// person `shown` shows (nor the server member where records are kept).
// A member whose credential does not check out is one of them.
E2eResult<std::vector<platform::mls::MemberInfo>> unshown_members(E2eEngine& engine,
                                                                  const std::vector<platform::mls::MemberInfo>& members,
                                                                  const std::optional<ShownConversation>& shown);

// The members of the group a Welcome opens once the commits the
// conversation's stream holds are in: worked out on a copy of this device's
// key packages, before anything is joined or stored, so that a person a
// later commit took out does not count against the group and one still in
// it does. None when the Welcome does not open here.
E2eResult<std::optional<std::vector<platform::mls::MemberInfo>>> members_after_stream(E2eEngine& engine,
                                                                                     MlsServer& server,
                                                                                     const std::string& base,
                                                                                     ByteView welcome);

// One identity of a group, with the user first seen with its key (none: a
// key no user was ever listed with) and its devices' names.
struct RosterEntry {
  std::string identityPub;  // "server" for the server member
  std::optional<std::string> user;
  std::vector<std::string> devices;
};
// The roster of the conversation's group as this device holds it, in leaf
// order of each identity's first device; NotMember without a group.
E2eResult<std::vector<RosterEntry>> group_roster(E2eEngine& engine, std::string_view conversation);

}  // namespace tarnelo::e2e
