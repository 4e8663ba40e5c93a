/*
 * Keeps one MLS group per conversation in the engine's storage and turns the library's failures
 * into E2eError results. No group object outlives a call: the functions load the group again by
 * its id, which is the bytes of the conversation string. add_members and remove_members return a
 * commit that stays pending in the stored group, and a later call either merges or discards it.
 * Making groups, commits and key packages needs a signer, while joining, merging, discarding and
 * forgetting do not ask for one here.
 */
#include "e2e/groups.hpp"

#include "sql.hpp"

#include "base/unicode.hpp"

#include <algorithm>
#include <ctime>

namespace tarnelo::e2e {

namespace mls = platform::mls;

namespace {

// The bytes are copied as they are, with no terminator, so "ab" gives 0x61 0x62. Storage lookups
// and the check of a Welcome's group id both use this form and have to agree.
mls::Bytes id_bytes(std::string_view conversation) { return mls::Bytes(conversation.begin(), conversation.end()); }
std::uint64_t now_seconds() { return std::uint64_t(std::time(nullptr)); }
E2eError no_signer() { return E2eError::invalid("this member can only decrypt"); }

// A pending commit that a restart or a lost answer left behind goes before a
// new commit is made: the server never took it, or the stream merged it.
E2eResult<void> settle_leftover(mls::Group& g) {
  if (!g.has_pending()) return {};
  if (auto r = g.discard_pending(); !r) return fail(E2eError::internal(r.error().message));
  return {};
}

}  // namespace

// The credential's identity is the JSON text of the own member. Success also proves that the
// engine has a signer: create_group and new_key_packages dereference engine.signer() on the
// strength of this check alone.
E2eResult<mls::Credential> own_credential(const E2eEngine& engine) {
  if (!engine.signer()) return fail(no_signer());
  const std::string id = member_json(engine.own_member());
  return mls::basic_credential(mls::Bytes(id.begin(), id.end()));
}

// Gives callers an active group or an error that tells "not a member" apart from a storage
// problem.
E2eResult<mls::Group> load_group(E2eEngine& engine, std::string_view conversation) {
  if (engine.storage().guarded().failed()) return fail(E2eError::internal("store lock"));
  auto g = mls::Group::load(engine.storage(), id_bytes(conversation));
  if (!g) {
    // The lock state is read again because it can fail during the load. Without this, a failed
    // read could pass for a missing group and be reported as not_member.
    if (engine.storage().guarded().failed()) return fail(E2eError::internal("store lock"));
    // Nothing stored under the id is "no group"; a stored value that does not
    // read is a storage failure.
    if (!engine.storage().get(mls::group_key(id_bytes(conversation))))
      return fail(E2eError::not_member(std::string(conversation)));
    return fail(E2eError::internal(g.error().message));
  }
  // A group this device was removed from is still stored, but inactive. Callers get the same
  // answer as for no group at all, so they never commit to it.
  if (!g->active()) return fail(E2eError::not_member(std::string(conversation)));
  return std::move(*g);
}

// An empty result covers a failed lock, a missing or unreadable group and an active one alike. It
// means "no removal on record", not "never a member".
std::optional<std::uint64_t> removed_epoch(E2eEngine& engine, std::string_view conversation) {
  if (engine.storage().guarded().failed()) return std::nullopt;
  auto g = mls::Group::load(engine.storage(), id_bytes(conversation));
  if (!g || g->active()) return std::nullopt;
  return g->epoch();
}

E2eResult<NewGroup> create_group(E2eEngine& engine, std::string_view conversation) {
  auto cred = own_credential(engine);
  if (!cred) return fail(cred.error());
  const auto& signer = engine.signer()->signer;
  auto g = mls::Group::create(engine.storage(), id_bytes(conversation), *cred, signer, now_seconds());
  if (!g) return fail(E2eError::internal(g.error().message));
  auto info = g->group_info(signer);
  if (!info) return fail(E2eError::internal(info.error().message));
  return NewGroup{std::move(*info), g->ratchet_tree()};
}

E2eResult<void> join_group(E2eEngine& engine, std::string_view conversation, ByteView welcome) {
  mls::MlsMessage msg;
  try {
    msg = mls::decode_message(welcome);
  } catch (const std::exception& e) {
    return fail(E2eError::invalid(e.what()));
  }
  // Other message kinds are refused before storage is listed or changed.
  if (!std::holds_alternative<mls::Welcome>(msg.body)) return fail(E2eError::invalid("not a Welcome"));
  // The group id is only known once the Welcome is opened, and joining
  // stores the group and uses up the key package: a Welcome into another
  // group is undone whole, so that group can still be joined from it.
  std::vector<std::pair<Bytes, Bytes>> before;
  try {
    before = engine.storage().list();
  } catch (const std::exception& e) {
    return fail(E2eError::internal(e.what()));
  }
  // Puts the whole earlier listing back, then returns the reason it was given; if that fails, the
  // storage error is returned instead. The listing is moved out, so this can run only once, which
  // is why its callers return its result straight away.
  auto undo = [&](E2eError why) -> E2eResult<void> {
    try {
      engine.storage().install(std::move(before));
    } catch (const std::exception& e) {
      return fail(E2eError::internal(e.what()));
    }
    return fail(std::move(why));
  };
  // A device that was removed and is added back keeps its old group, inactive,
  // under the same id: it goes, so the Welcome can take its place, and comes
  // back unless the Welcome is of a later epoch than the removal (an older
  // one is replayed, or comes from a commit that lost a race).
  std::optional<std::uint64_t> removed_at = removed_epoch(engine, conversation);
  if (removed_at) {
    try {
      mls::Group::remove(engine.storage(), id_bytes(conversation));
    } catch (const std::exception& e) {
      return fail(E2eError::internal(e.what()));
    }
  }
  // The id and epoch are copied out so that the Group object is destroyed before a later undo
  // replaces the storage it was joined in.
  Bytes id;
  std::uint64_t epoch = 0;
  {
    auto g = mls::Group::join(engine.storage(), welcome);
    if (!g) {
      // The old inactive group was taken out above, so a failed join has to bring it back.
      // Otherwise nothing was removed beforehand and the error is returned directly.
      if (removed_at) return undo(E2eError::invalid(g.error().message));
      return fail(E2eError::invalid(g.error().message));
    }
    id = g->group_id();
    epoch = g->epoch();
  }
  if (id != id_bytes(conversation)) return undo(E2eError::invalid("Welcome for another group"));
  // With a removal at epoch 7, a Welcome of epoch 6 or 7 is undone and one of epoch 8 is kept.
  if (removed_at && epoch <= *removed_at)
    return undo(E2eError::invalid("the Welcome is not newer than this device's removal"));
  if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()))) {
    mls::Group::remove(engine.storage(), id);
    return fail(E2eError::invalid("group id"));
  }
  return {};
}

// Any trace makes a conversation not new: a stored group, a message or a cursor. The group is
// looked up by its raw key rather than through load_group, so an inactive one counts too.
E2eResult<bool> conversation_is_new(E2eEngine& engine, std::string_view conversation) {
  if (engine.storage().guarded().failed()) return fail(E2eError::internal("store lock"));
  try {
    if (engine.storage().get(mls::group_key(id_bytes(conversation)))) return false;
  } catch (const std::exception& e) {
    return fail(E2eError::internal(e.what()));
  }
  for (const char* table : {"SELECT 'x' FROM e2e_messages WHERE account = ?1 AND conversation = ?2 LIMIT 1",
                            "SELECT 'x' FROM e2e_cursors WHERE account = ?1 AND conversation = ?2"}) {
    auto row = sql::query_text(engine, table, engine.account(), conversation);
    // The outer result tells whether the query ran, the inner one whether it found a row.
    if (!row) return fail(row.error());
    if (*row) return false;
  }
  return true;
}

// `replacing` holds member keys whose present leaves go out in the same commit that brings the new
// packages in.
E2eResult<CommitOutput> add_members(E2eEngine& engine, std::string_view conversation,
                                    const std::vector<Bytes>& key_packages, const std::vector<std::string>& replacing) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  // One bad key package refuses the whole call, before the group is changed.
  for (const auto& kp : key_packages)
    if (auto c = check_key_package(kp); !c) return fail(c.error());
  if (!engine.signer()) return fail(no_signer());
  std::vector<std::uint32_t> stale;
  if (!replacing.empty())
    for (const auto& m : g->members()) {
      // A member whose credential does not read matches no key, so its leaf stays in the group.
      auto who = member_from_credential(m.credential, m.signature_key);
      if (who && std::find(replacing.begin(), replacing.end(), member_key(*who)) != replacing.end())
        stale.push_back(m.leaf);
    }
  // This comes after the checks, so a call they refuse leaves an earlier pending commit alone.
  if (auto r = settle_leftover(*g); !r) return fail(r.error());
  // Keys in `replacing` that match nobody are ignored. If only one of two is found, at leaf 4,
  // stale is {4}; if none is, this is a plain add.
  auto out = stale.empty() ? g->commit_add(key_packages, engine.signer()->signer, now_seconds())
                           : g->commit_change(stale, key_packages, engine.signer()->signer, now_seconds());
  if (!out) return fail(E2eError::internal(out.error().message));
  return CommitOutput{std::move(out->commit), std::move(out->welcome)};
}

E2eResult<CommitOutput> remove_members(E2eEngine& engine, std::string_view conversation,
                                       const std::vector<std::string>& member_keys) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  std::vector<std::uint32_t> leaves;
  for (const auto& m : g->members()) {
    auto who = member_from_credential(m.credential, m.signature_key);
    if (!who) continue;
    const std::string key = member_key(*who);
    if (std::find(member_keys.begin(), member_keys.end(), key) != member_keys.end()) leaves.push_back(m.leaf);
  }
  // Keys that are not in the group are passed over as long as one matches. For keys A and B with
  // only A present at leaf 3, leaf 3 is removed; with neither present the call ends here, and a
  // pending commit is untouched.
  if (leaves.empty()) return fail(E2eError::invalid("nobody to remove"));
  if (!engine.signer()) return fail(no_signer());
  if (auto r = settle_leftover(*g); !r) return fail(r.error());
  auto out = g->commit_remove(leaves, engine.signer()->signer);
  if (!out) return fail(E2eError::internal(out.error().message));
  return CommitOutput{std::move(out->commit), std::move(out->welcome)};
}

// Moves the stored group on to the state its own pending commit leads to. Call it only once that
// commit has been accepted, or this device leaves the epoch the other members are in.
E2eResult<void> merge_pending_commit(E2eEngine& engine, std::string_view conversation) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  if (auto r = g->merge_pending(); !r) return fail(E2eError::internal(r.error().message));
  return {};
}

// The counterpart for a commit that was not accepted: the group stays in its present epoch and a
// new commit can be made.
E2eResult<void> discard_pending_commit(E2eEngine& engine, std::string_view conversation) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  if (auto r = g->discard_pending(); !r) return fail(E2eError::internal(r.error().message));
  return {};
}

// Does not go through load_group, so an inactive group can be removed as well. Messages and
// cursors stay, and with them conversation_is_new still answers false.
E2eResult<void> forget_group(E2eEngine& engine, std::string_view conversation) {
  if (engine.storage().guarded().failed()) return fail(E2eError::internal("store lock"));
  try {
    mls::Group::remove(engine.storage(), id_bytes(conversation));
  } catch (const std::exception& e) {
    return fail(E2eError::internal(e.what()));
  }
  return {};
}

E2eResult<std::vector<Bytes>> new_key_packages(E2eEngine& engine) {
  // Packages whose upload failed stay behind; without a bound each failed
  // top-up would grow every later save by another batch.
  try {
    // Pruning makes room for the batch first: with a limit of 100 and a batch of 20, it would
    // prune to 80 and the loop would fill up to 100.
    mls::prune_key_packages(engine.storage(), kMaxKeptKeyPackages - kKeyPackageBatch, now_seconds());
  } catch (const std::exception& e) {
    return fail(E2eError::internal(e.what()));
  }
  std::vector<Bytes> out;
  for (int i = 0; i < kKeyPackageBatch; ++i) {
    auto cred = own_credential(engine);
    if (!cred) return fail(cred.error());
    auto kp = mls::make_key_package(engine.storage(), *cred, engine.signer()->signer, now_seconds());
    // An error midway returns none of the packages, though those already made stay in storage
    // until a later prune.
    if (!kp) return fail(E2eError::internal(kp.error().message));
    out.push_back(std::move(*kp));
  }
  return out;
}

}  // namespace tarnelo::e2e
