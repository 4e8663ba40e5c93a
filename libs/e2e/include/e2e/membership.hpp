// Who this device lets into a conversation's group, and what every device
// writes when the group's people change.
//
// The server decides who belongs to a conversation, but it is not trusted to
// bring a person into the encryption group through a member's device. This
// device commits an Add only for
//   (a) another device of an identity that is in the group already: its key
//       package carries a device certificate signed by that identity; or
//   (b) a person this device's own user asked for (room creation, a room add,
//       a direct conversation), kept in e2e_add_requests until a commit
//       brings that person's identity in or the user removes them; one filed
//       from the answer to a room creation or a direct conversation holds
//       only once this device founds the group, and is dropped when the
//       device joins it through a Welcome instead; or
//   (c) the people the server lists while the group is one this device just
//       founded (epoch 0, nobody else in it yet).
// A commit of another member is refused before it merges when its committer
// could not have been asked: the server member never brings in an identity
// that was not in the group.
//
// Every device writes its own notice for each identity a commit brings in or
// takes out, from the commit and the committer's credential, whatever the
// server says, in the words of the server's notices:
//   {"kind":"added"|"removed","users":[…],"by":…,"identityPub":…,"source":"commit"}
// `users` holds the user first seen with that identity key and `by` the
// committer's (this device's own user for its own commits); where no user is
// known, the certificate's device name stands in. The text reads
// "ann added carol", always naming the committer this device checked.
#pragma once

#include "e2e/engine.hpp"

#include <mls/group.hpp>
#include <nlohmann/json.hpp>

#include <set>

namespace tarnelo::e2e {

// The identity of a member: a device's certificate identity key, "server" for
// a server member; nullopt when its credential does not check out.
std::optional<std::string> member_identity(const platform::mls::MemberInfo& member);
std::set<std::string> group_identities(const std::vector<platform::mls::MemberInfo>& members);
// Member keys ("device:…", "server") of the members whose credential checks out.
std::set<std::string> group_member_keys(const std::vector<platform::mls::MemberInfo>& members);

// This device's user asked for these people in the conversation.
E2eResult<void> request_member_add(E2eEngine& engine, std::string_view conversation,
                                   const std::vector<std::string>& users);
// A request filed from the server's answer to this device's own room
// creation or direct conversation: the answer's id is the server's word, so
// the request holds only for a group this device founds under it.
E2eResult<void> request_founding_member_add(E2eEngine& engine, std::string_view conversation,
                                            const std::vector<std::string>& users);
// This device has the conversation's group now: founded here (`founded`),
// the founding requests stand as any other; joined through a Welcome,
// someone else founded it, and they are dropped.
E2eResult<void> settle_founding_requests(E2eEngine& engine, std::string_view conversation, bool founded);
// This device's user took the person out: an add request of theirs is void.
E2eResult<void> withdraw_member_add(E2eEngine& engine, std::string_view conversation, std::string_view user);
E2eResult<bool> member_add_requested(E2eEngine& engine, std::string_view conversation, std::string_view user);

// Refuses (Invalid) a commit by `committer` that brings in an identity the
// committer may not bring in (see above).
E2eResult<void> check_commit_adds(const std::vector<platform::mls::MemberInfo>& before,
                                  const platform::mls::MemberInfo& committer,
                                  const std::vector<platform::mls::MemberInfo>& added);

// The group's members after a commit: `before` without `removed` (by leaf),
// then `added`.
std::vector<platform::mls::MemberInfo> members_after(const std::vector<platform::mls::MemberInfo>& before,
                                                     const std::vector<platform::mls::MemberInfo>& removed,
                                                     const std::vector<platform::mls::MemberInfo>& added);

// The user first seen with this identity key, if any: a name the server
// lists later under the same key does not rename the person in notices.
E2eResult<std::optional<std::string>> first_user_of_identity(E2eEngine& engine, std::string_view identity);

// Where a notice of this device's own goes among the stored rows.
enum class NoticePlace {
  Stream,  // right after the greatest stored id (where a commit stands in the stream)
  Now,     // at the time, or right after the greatest id when that lies later
};
// Stores a notice this device writes itself (sender 'system'): kept out of
// reach of the server's deletes and history cut-offs, under an id the
// server cannot tell in advance.
E2eResult<void> write_own_notice(E2eEngine& engine, std::string_view conversation,
                                 const nlohmann::ordered_json& notice, const std::string& text, NoticePlace place);

// One notice per identity of the group other than this device's own, once
// this device has joined it: who was in it already.
//   {"kind":"present","users":[…],"identityPub":…,"source":"welcome"}
// "bob was in the group when this device joined".
E2eResult<void> write_join_notices(E2eEngine& engine, std::string_view conversation,
                                   const std::vector<platform::mls::MemberInfo>& members);
// A Welcome not joined because of who was in it, once per Welcome:
//   {"kind":"refused","users":[…],"reason":"stranger","welcome":digest,"source":"welcome"}
// "not joined: a stranger was in the group"; where the conversation's list
// does not show the conversation at all (`listed` false), nobody in it
// was shown: reason "unlisted".
E2eResult<void> write_refused_notice(E2eEngine& engine, std::string_view conversation, ByteView welcome,
                                     const std::vector<platform::mls::MemberInfo>& strangers, bool listed);
// This device could not follow a commit of its own epoch and left the group
// to be added again: {"kind":"behind","source":"commit"}.
E2eResult<void> write_behind_notice(E2eEngine& engine, std::string_view conversation);

inline constexpr const char* kStrangerRefusal = "a stranger was in the group";
inline constexpr const char* kUnlistedRefusal = "the conversation is not in your list";

// One notice per identity that is in `after` and not in `before` (added) or
// the other way round (removed), by `committer` (nullopt: this device), and
// one per leaf in `replaced` (a device put back in from a new key package:
// {"kind":"replaced", "users", "by", "identityPub", "device", "source"}).
// The add requests of the identities brought in are used up.
E2eResult<void> write_member_notices(E2eEngine& engine, std::string_view conversation,
                                     const std::vector<platform::mls::MemberInfo>& before,
                                     const std::vector<platform::mls::MemberInfo>& after,
                                     const std::optional<platform::mls::MemberInfo>& committer,
                                     const std::vector<platform::mls::MemberInfo>& replaced = {});

}  // namespace tarnelo::e2e
