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
//       brings that person's identity in or the user removes them; or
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
// "ann added carol".
#pragma once

#include "e2e/engine.hpp"

#include <mls/group.hpp>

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

// One notice per identity that is in `after` and not in `before` (added) or
// the other way round (removed), by `committer` (nullopt: this device). The
// add requests of the identities brought in are used up.
E2eResult<void> write_member_notices(E2eEngine& engine, std::string_view conversation,
                                     const std::vector<platform::mls::MemberInfo>& before,
                                     const std::vector<platform::mls::MemberInfo>& after,
                                     const std::optional<platform::mls::MemberInfo>& committer);

}  // namespace tarnelo::e2e
