// Group membership: one MLS group per conversation, its group id the UTF-8
// bytes of the conversation id, all in the engine's storage. Operations
// change the state in memory; the caller saves the snapshot afterwards.
//
//   no group ──create_group / join_group──▶ operational
//   operational ──add_members / remove_members──▶ pending commit
//   pending ──merge_pending_commit──▶ next epoch;  ──discard_pending_commit──▶ same epoch
//   any ──forget_group──▶ no group
//
// A pending commit lives in the stored group state, so it survives a save
// and a restart; it is discarded before a new commit is made.
#pragma once

#include "e2e/engine.hpp"

namespace tarnelo::e2e {

struct NewGroup {
  Bytes groupInfo;
  Bytes ratchetTree;
};

struct CommitOutput {
  Bytes commit;
  std::optional<Bytes> welcome;
};

inline constexpr int kKeyPackageBatch = 20;
// Unused key packages kept at most (the oldest go first, expired ones always).
inline constexpr int kMaxKeptKeyPackages = 200;

// NotMember (no group, or removed), or Internal (storage, "store lock").
E2eResult<platform::mls::Group> load_group(E2eEngine& engine, std::string_view conversation);
E2eResult<NewGroup> create_group(E2eEngine& engine, std::string_view conversation);
// The epoch in which a commit removed this device from the conversation's
// group, kept inactive in storage; nullopt when there is no such group.
std::optional<std::uint64_t> removed_epoch(E2eEngine& engine, std::string_view conversation);
// The Welcome must be for this conversation's group: one for another group
// is refused (Invalid "Welcome for another group") before anything is
// stored or its key package used up. A group this device was removed from
// is replaced by a Welcome of a later epoch (it was added back); an older
// one is refused and the removed group kept. Stored messages stay either way.
E2eResult<void> join_group(E2eEngine& engine, std::string_view conversation, ByteView welcome);
// `replacing`: member keys in the group whose leaves give way in the same
// commit to the new key packages of those members (a device that lost its
// state comes back under its own key).
E2eResult<CommitOutput> add_members(E2eEngine& engine, std::string_view conversation,
                                    const std::vector<Bytes>& key_packages,
                                    const std::vector<std::string>& replacing = {});
// No group (not even one this device was removed from), no stored row and no
// cursor: the device has never been in this conversation.
E2eResult<bool> conversation_is_new(E2eEngine& engine, std::string_view conversation);
E2eResult<CommitOutput> remove_members(E2eEngine& engine, std::string_view conversation,
                                       const std::vector<std::string>& member_keys);
E2eResult<void> merge_pending_commit(E2eEngine& engine, std::string_view conversation);
E2eResult<void> discard_pending_commit(E2eEngine& engine, std::string_view conversation);
E2eResult<void> forget_group(E2eEngine& engine, std::string_view conversation);
// A batch of kKeyPackageBatch; first drops expired ones and the oldest
// beyond kMaxKeptKeyPackages with the new batch counted.
E2eResult<std::vector<Bytes>> new_key_packages(E2eEngine& engine);

// The own credential: a basic credential around the own MemberId's JSON.
E2eResult<platform::mls::Credential> own_credential(const E2eEngine& engine);

}  // namespace tarnelo::e2e
