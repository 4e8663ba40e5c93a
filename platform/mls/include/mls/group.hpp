// One member's view of an MLS group (RFC 9420) in cipher suite 0x0001, with
// the fixed configuration the messaging engine uses:
//   - our handshake messages are PublicMessages; our application messages
//     PrivateMessages without padding;
//   - our commits always carry an UpdatePath and inline proposals (keys are
//     renewed every epoch, one code path); received commits may be path-less
//     and may reference proposals, which the caller passes in;
//   - Welcome messages carry the ratchet tree;
//   - message secrets of at most 4 past epochs are kept; the sender ratchets
//     keep the keys of up to 256 skipped generations behind the newest (a
//     reordered stream still reads) and take jumps of at most 1000;
//   - an application message of a past epoch opens only while its sender
//     is still the member of that leaf: a member removed since is refused;
//   - pre-shared keys, ReInit, ExternalInit and external or new-member
//     senders are refused by name.
//
// State lives in the Storage passed to each call: a Group loads it, changes a
// copy, and writes it back only when the whole operation succeeded, so a
// refused message leaves the stored bytes as they were. Every error is an
// MlsError naming the structure and the check; nothing is logged and no
// exception leaves this interface. A Group is not thread-safe; `storage`
// must outlive it.
//
//   auto g = Group::create(storage, id, credential, signer, now);
//   auto out = g->commit_add({key_package}, signer, now);   // pending
//   g->merge_pending();                                      // next epoch
//   auto joined = Group::join(other_storage, out->welcome.value());
#pragma once

#include <memory>

#include "mls/storage.hpp"
#include "mls/messages.hpp"

namespace tarnelo::platform::mls {

// An Ed25519 signature key pair: the 32-byte seed and the public key, plus
// the seed expanded once (so signing does not redo it each time).
struct Signer {
  Bytes priv;
  Bytes pub;
  Bytes expanded;
  static Signer generate();
  static Result<Signer> from_private(ByteView seed);
  const Bytes& signing_key() const { return expanded.empty() ? priv : expanded; }
};

inline constexpr std::uint64_t kKeyPackageLifetime = 90ull * 24 * 3600;  // seconds

struct MemberInfo {
  std::uint32_t leaf = 0;
  Credential credential;
  Bytes signature_key;
};

struct ApplicationMessage {
  Bytes plaintext;
  MemberInfo sender;
};

struct GroupState;

struct StagedCommit {
  std::vector<MemberInfo> added;  // in the commit's proposal order
  std::vector<MemberInfo> removed;  // the leaves it empties, as they were
  MemberInfo committer;             // empty for our own commit
  bool removes_us = false;
  bool own = false;  // our own pending commit came back
  std::uint64_t epoch = 0;  // the epoch it moves to
  std::shared_ptr<const GroupState> state;  // the next state, held until merged
  // Leaves that an Update proposal or the committer's path gives another
  // credential or signature key: (as they were, as they will be). Whether a
  // member may become someone else is the application's to decide.
  std::vector<std::pair<MemberInfo, MemberInfo>> changed;
};

struct ProposalMessage {
  Proposal proposal;
  std::uint32_t sender = 0;
};

// A commit from an epoch below ours: nothing was done.
struct IgnoredMessage {};

using Processed = std::variant<ApplicationMessage, StagedCommit, ProposalMessage, IgnoredMessage>;

struct CommitOutput {
  Bytes commit;                  // MLSMessage (PublicMessage)
  std::optional<Bytes> welcome;  // MLSMessage (Welcome), present after Adds
};

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  static Result<Group> create(Storage& storage, ByteView group_id, const Credential& credential, const Signer& signer,
                              std::uint64_t now);
  static Result<Group> load(Storage& storage, ByteView group_id);
  // `external_tree` is for tests: a Welcome without the ratchet tree.
  // `external_psks` (psk_id, psk) likewise: a Welcome naming a pre-shared key
  // that is not among them is refused ("pre-shared keys are not supported").
  static Result<Group> join(Storage& storage, ByteView welcome,
                            const std::optional<RatchetTree>& external_tree = std::nullopt,
                            const std::vector<std::pair<Bytes, Bytes>>& external_psks = {});
  // Removes the group's state from storage.
  static void remove(Storage& storage, ByteView group_id);

  const Bytes& group_id() const;
  std::uint64_t epoch() const;
  bool active() const;
  std::uint32_t own_leaf() const;
  std::vector<MemberInfo> members() const;
  Bytes epoch_authenticator() const;
  Bytes export_secret(std::string_view label, ByteView context, std::size_t length) const;

  // The signed GroupInfo (MLSMessage, with the ratchet tree extension) and
  // the ratchet tree in its wire encoding.
  Result<Bytes> group_info(const Signer& signer) const;
  Bytes ratchet_tree() const;

  // Our commits, kept pending until merged or discarded. Key packages are
  // validated (lifetime against `now`) before anything is committed.
  Result<CommitOutput> commit_add(const std::vector<Bytes>& key_packages, const Signer& signer, std::uint64_t now);
  Result<CommitOutput> commit_remove(const std::vector<std::uint32_t>& leaves, const Signer& signer);
  // Removes and adds in one commit. Removes apply first, so a member whose
  // leaf is stale can come back in it from a new key package of its own.
  Result<CommitOutput> commit_change(const std::vector<std::uint32_t>& leaves, const std::vector<Bytes>& key_packages,
                                     const Signer& signer, std::uint64_t now);
  bool has_pending() const;
  const Bytes* pending_commit() const;
  Result<void> merge_pending();
  Result<void> discard_pending();

  Result<Bytes> encrypt(ByteView plaintext, const Signer& signer);

  // Reads one message. Application messages move the sender's ratchet (and
  // are saved); a commit comes back staged and changes nothing until
  // merge_staged. `by_reference` holds the proposal messages a commit may
  // reference; `now` (seconds since 1970) checks the lifetimes of key
  // packages being added.
  Result<Processed> process(ByteView message, const std::vector<Bytes>& by_reference, std::uint64_t now);
  Result<void> merge_staged(const StagedCommit& staged);

 private:
  Group(Storage& storage, std::unique_ptr<GroupState> state);
  void save();
  // Marks the state as no longer the stored one: every operation that may
  // change it starts with this, and save() ends it.
  void touch() { clean_ = false; }
  Storage* storage_;
  std::unique_ptr<GroupState> state_;
  std::size_t saved_size_ = 0;
  // The state equals the stored bytes as of the storage's version `seen_`;
  // then the state is left in the storage's kept slot when the Group goes.
  bool clean_ = false;
  std::uint64_t seen_ = 0;
};

// Key packages.
struct ValidatedKeyPackage {
  KeyPackage key_package;
  Bytes ref;
};
// Makes a key package for `credential` (lifetime kKeyPackageLifetime from
// `now`) and keeps its private keys in storage; returns the bare encoding.
Result<Bytes> make_key_package(Storage& storage, const Credential& credential, const Signer& signer,
                               std::uint64_t now);
// Drops the private keys of key packages past their lifetime at `now`, then
// of all but the `keep` newest (by start of lifetime): packages whose upload
// failed would otherwise pile up in storage without bound. Answers how many
// went. A stored record that does not decode is left alone.
std::size_t prune_key_packages(Storage& storage, std::size_t keep, std::uint64_t now);
// Keeps the private keys of a key package made elsewhere (tests, imports).
void store_key_package_private(Storage& storage, const KeyPackage& kp, ByteView init_priv, ByteView encryption_priv);
// Decodes a bare KeyPackage and validates it for MLS 1.0: signature (with
// its suite's scheme when that is Ed25519), leaf node, and its lifetime
// against `now`. The cipher suite is left to the caller.
Result<ValidatedKeyPackage> validate_key_package(ByteView bytes, std::uint64_t now);

// A basic credential and our default leaf capabilities.
Credential basic_credential(ByteView identity);

}  // namespace tarnelo::platform::mls
