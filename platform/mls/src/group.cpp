#include "mls/group.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "mls/framing.hpp"
#include "mls/hpke.hpp"
#include "mls/key_schedule.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree.hpp"
#include "mls/treekem.hpp"
#include "group_state.hpp"

namespace tarnelo::platform::mls {

using namespace tree_math;

namespace {
constexpr std::size_t kPastEpochs = 4;
}

namespace {

template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Failure& e) {
    return tl::unexpected(MlsError{e.what()});
  } catch (const std::bad_alloc&) {
    return tl::unexpected(MlsError{"out of memory"});
  } catch (const std::exception& e) {
    return tl::unexpected(MlsError{std::string("internal: ") + e.what()});
  }
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {std::uint16_t(CredentialType::basic)};
  return c;
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

const char* source_name(LeafNodeSource s) {
  switch (s) {
    case LeafNodeSource::key_package: return "key_package";
    case LeafNodeSource::update: return "update";
    case LeafNodeSource::commit: return "commit";
  }
  return "unknown";
}

// RFC 9420 §7.3: the checks every leaf node passes before it enters a tree.
void validate_leaf_node(const LeafNode& ln, const Tree& tree, std::optional<LeafIndex> replacing,
                        LeafNodeSource expected, ByteView group_id, LeafIndex index, std::optional<std::uint64_t> now) {
  if (ln.source != expected) fail(std::string("leaf node: source is not ") + source_name(expected));
  if (!ln.verify(group_id, index)) fail("leaf node: signature does not verify");
  if (!contains(ln.capabilities.versions, kProtocolVersion)) fail("leaf node: capabilities lack MLS 1.0");
  if (!contains(ln.capabilities.cipher_suites, kCipherSuite)) fail("leaf node: capabilities lack the group's cipher suite");
  if (!contains(ln.capabilities.credentials, ln.credential.credential_type) && ln.credential.credential_type != 1)
    fail("leaf node: credential type not in its capabilities");
  for (const auto& e : ln.extensions)
    if (e.extension_type > 5 && !contains(ln.capabilities.extensions, e.extension_type))
      fail("leaf node: extension not in its capabilities");
  if (now && (*now < ln.lifetime.not_before || *now > ln.lifetime.not_after)) fail("leaf node: outside its lifetime");
  for (LeafIndex l = 0; l < tree.n_leaves(); ++l) {
    if (replacing && l == *replacing) continue;
    const LeafNode* other = tree.leaf(l);
    if (!other) continue;
    if (other->encryption_key == ln.encryption_key) fail("leaf node: encryption key already in the group");
    if (other->signature_key == ln.signature_key) fail("leaf node: signature key already in the group");
  }
}

KeyPackage validate_key_package_or_throw(const KeyPackage& kp, std::uint64_t now) {
  if (kp.version != kProtocolVersion) fail("key package: protocol version is not MLS 1.0");
  // Ed25519 is the signature scheme of suites 1 and 3; others cannot be checked here.
  if (kp.cipher_suite != 1 && kp.cipher_suite != 3)
    fail("key package: signature scheme of cipher suite " + std::to_string(kp.cipher_suite) + " is not supported");
  if (!kp.verify()) fail("key package: signature does not verify");
  const LeafNode& ln = kp.leaf_node;
  if (ln.source != LeafNodeSource::key_package) fail("key package: leaf node source is not key_package");
  if (!ln.verify({}, 0)) fail("key package: leaf node signature does not verify");
  if (!contains(ln.capabilities.versions, kProtocolVersion)) fail("key package: capabilities lack MLS 1.0");
  if (!contains(ln.capabilities.cipher_suites, kp.cipher_suite))
    fail("key package: capabilities lack its own cipher suite");
  if (now < ln.lifetime.not_before || now > ln.lifetime.not_after) fail("key package: outside its lifetime");
  if (kp.init_key == ln.encryption_key) fail("key package: init key equals the leaf encryption key");
  return kp;
}

std::vector<PastLeaf> leaves_of(const Tree& t) {
  std::vector<PastLeaf> out;
  for (LeafIndex l : t.members()) out.push_back({l, t.leaf(l)->credential, t.leaf(l)->signature_key});
  return out;
}

MemberInfo member_of(const Tree& t, LeafIndex l) {
  const LeafNode* ln = t.leaf(l);
  if (!ln) fail("member: leaf " + std::to_string(l) + " is blank");
  return {l, ln->credential, ln->signature_key};
}

Bytes encode_state(const GroupState& s) { return encode(s); }

// The state an operation builds the next epoch from: everything but the kept
// past epochs and the pending commit, which can be large and do not carry on.
GroupState copy_current(const GroupState& s) {
  GroupState n;
  n.ctx = s.ctx;
  n.tree = s.tree;
  n.priv = s.priv;
  n.secrets = s.secrets;
  n.secret_tree = s.secret_tree;
  n.interim_transcript_hash = s.interim_transcript_hash;
  n.confirmation_tag = s.confirmation_tag;
  n.active = s.active;
  return n;
}

GroupState decode_state(ByteView payload) { return decode_or_throw<GroupState>(payload, "stored group state"); }

void start_epoch(GroupState& s, EpochSecrets secrets) {
  s.secrets = std::move(secrets);
  s.secret_tree = SecretTree(s.secrets.encryption_secret, s.tree.n_leaves());
}

GroupInfo make_group_info(const GroupState& s, const Signer& signer) {
  GroupInfo gi;
  gi.group_context = s.ctx;
  gi.extensions.push_back({std::uint16_t(ExtensionType::ratchet_tree), encode(s.tree.to_ratchet_tree())});
  gi.confirmation_tag = s.confirmation_tag;
  gi.signer = s.priv.own_leaf;
  gi.signature = sign_with_label(signer.signing_key(), "GroupInfoTBS", gi.to_be_signed());
  return gi;
}

// Proposals of a commit with the leaf that proposed them.
struct SentProposal {
  Proposal proposal;
  LeafIndex sender;
};

void refuse_unsupported(const Proposal& p) {
  switch (p.type()) {
    case ProposalType::psk: fail("pre-shared keys are not supported");
    case ProposalType::reinit: fail("re-initialisation is not supported");
    case ProposalType::external_init: fail("external init is not supported");
    default: break;
  }
}

void check_sender(const Sender& s) {
  if (s.sender_type == SenderType::external) fail("external senders are not supported");
  if (s.sender_type == SenderType::new_member_commit || s.sender_type == SenderType::new_member_proposal)
    fail("new-member senders are not supported");
}

struct Applied {
  std::vector<LeafIndex> added;
  std::vector<MemberInfo> added_members;
  std::vector<MemberInfo> removed_members;
  bool removes_own = false;
  bool path_required = false;
};

// Validates a commit's proposal list (RFC 9420 §12.2) and applies it to
// `s.tree` and `s.ctx.extensions` in the order of §12.4.2.
Applied apply_proposals(GroupState& s, const std::vector<SentProposal>& props, LeafIndex committer,
                        std::optional<std::uint64_t> now) {
  // `now` is absent only for our own commits, whose key packages were checked
  // against the caller's clock on the way in.
  Applied a;
  a.path_required = props.empty();
  std::set<LeafIndex> touched;
  int gce = 0;
  for (const auto& sp : props) {
    refuse_unsupported(sp.proposal);
    switch (sp.proposal.type()) {
      case ProposalType::add: break;
      case ProposalType::update:
        a.path_required = true;
        if (sp.sender == committer) fail("commit: update proposal from the committer");
        if (!touched.insert(sp.sender).second) fail("commit: two proposals for one leaf");
        break;
      case ProposalType::remove: {
        a.path_required = true;
        LeafIndex r = std::get<Remove>(sp.proposal.value).removed;
        if (r == committer) fail("commit: removes the committer");
        if (!s.tree.leaf(r)) fail("commit: remove of a blank leaf");
        if (!touched.insert(r).second) fail("commit: two proposals for one leaf");
        break;
      }
      case ProposalType::group_context_extensions:
        a.path_required = true;
        if (++gce > 1) fail("commit: more than one group context extensions proposal");
        break;
      default: break;
    }
  }
  for (const auto& sp : props)
    if (auto* g = std::get_if<GroupContextExtensions>(&sp.proposal.value)) s.ctx.extensions = g->extensions;
  for (const auto& sp : props)
    if (auto* u = std::get_if<Update>(&sp.proposal.value)) {
      validate_leaf_node(u->leaf_node, s.tree, sp.sender, LeafNodeSource::update, s.ctx.group_id, sp.sender,
                         std::nullopt);
      s.tree.update_leaf(sp.sender, u->leaf_node);
    }
  for (const auto& sp : props)
    if (auto* r = std::get_if<Remove>(&sp.proposal.value)) {
      if (r->removed == s.priv.own_leaf) a.removes_own = true;
      a.removed_members.push_back(member_of(s.tree, r->removed));
      s.tree.remove_leaf(r->removed);
    }
  for (const auto& sp : props)
    if (auto* add = std::get_if<Add>(&sp.proposal.value)) {
      const KeyPackage& kp = add->key_package;
      if (kp.cipher_suite != kCipherSuite) fail("key package: cipher suite is not the group's");
      if (now) validate_key_package_or_throw(kp, *now);
      validate_leaf_node(kp.leaf_node, s.tree, std::nullopt, LeafNodeSource::key_package, {}, 0, std::nullopt);
      LeafIndex l = s.tree.add_leaf(kp.leaf_node);
      a.added.push_back(l);
      a.added_members.push_back({l, kp.leaf_node.credential, kp.leaf_node.signature_key});
    }
  return a;
}

// The message secrets of the epoch a PrivateMessage names.
struct EpochView {
  const GroupContext* ctx;
  SecretTree* secret_tree;
  const Bytes* sender_data_secret;
  std::vector<PastLeaf> past_leaves;
  bool current;
};

}  // namespace

Signer Signer::generate() {
  auto [priv, pub] = crypto::ed25519_generate();
  Bytes expanded = crypto::ed25519_expand(priv);
  return {std::move(priv), std::move(pub), std::move(expanded)};
}

Result<Signer> Signer::from_private(ByteView seed) {
  return guarded([&] {
    return Signer{Bytes(seed.begin(), seed.end()), crypto::ed25519_public(seed), crypto::ed25519_expand(seed)};
  });
}

Credential basic_credential(ByteView identity) {
  Credential c;
  c.credential_type = std::uint16_t(CredentialType::basic);
  c.identity.assign(identity.begin(), identity.end());
  return c;
}

Group::Group(Storage& storage, std::unique_ptr<GroupState> state) : storage_(&storage), state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

// A state that is still the stored one is left beside the storage, so the
// next load of this group skips decoding it.
Group::~Group() {
  if (!clean_ || !state_) return;
  KeptDecoded* kept = storage_->kept_decoded();
  if (!kept) return;
  try {
    const Bytes key = group_key(state_->ctx.group_id);
    kept->keep(key, seen_, std::shared_ptr<GroupState>(std::move(state_)));
  } catch (...) {
    // Only a cache: without it the next load decodes.
  }
}

// Written straight after the format byte, into a buffer the size of the
// last save, so a large state is not copied on its way out.
void Group::save() {
  clean_ = false;
  Writer w;
  w.out.reserve(saved_size_);
  w.u8(kStorageFormat);
  w.put(*state_);
  saved_size_ = w.out.size();
  storage_->put(group_key(state_->ctx.group_id), std::move(w.out));
  if (KeptDecoded* kept = storage_->kept_decoded()) {
    seen_ = kept->version();
    clean_ = true;
  }
}

Result<Group> Group::create(Storage& storage, ByteView group_id, const Credential& credential, const Signer& signer,
                            std::uint64_t now) {
  return guarded([&] {
    if (storage.get(group_key(group_id))) fail("group: a group with this id exists");
    auto s = std::make_unique<GroupState>();
    s->ctx.group_id.assign(group_id.begin(), group_id.end());
    auto kp = hpke::generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = kp.pub;
    leaf.signature_key = signer.pub;
    leaf.credential = credential;
    leaf.capabilities = default_capabilities();
    leaf.source = LeafNodeSource::key_package;
    leaf.lifetime = {now, now + kKeyPackageLifetime};
    leaf.sign(signer.signing_key(), {}, 0);
    s->tree.add_leaf(leaf);
    s->priv.own_leaf = 0;
    s->priv.set(0, kp.priv, kp.pub);
    s->ctx.tree_hash = s->tree.tree_hash();
    // Epoch 0: the initial secrets come from a random init secret (§8).
    start_epoch(*s, next_epoch(crypto::random_bytes(kNh), zero_secret(), zero_secret(), s->ctx));
    s->confirmation_tag = crypto::hmac_sha256(s->secrets.confirmation_key, s->ctx.confirmed_transcript_hash);
    s->interim_transcript_hash = interim_transcript_hash(s->ctx.confirmed_transcript_hash, s->confirmation_tag);
    Group g(storage, std::move(s));
    g.save();
    return g;
  });
}

Result<Group> Group::load(Storage& storage, ByteView group_id) {
  return guarded([&] {
    const Bytes key = group_key(group_id);
    KeptDecoded* kept = storage.kept_decoded();
    const std::uint64_t version = kept ? kept->version() : 0;
    std::unique_ptr<GroupState> s;
    if (kept) {
      if (auto held = std::static_pointer_cast<GroupState>(kept->take(key)))
        s = std::make_unique<GroupState>(std::move(*held));
    }
    if (!s) {
      auto v = storage.get(key);
      if (!v) fail("group: not found");
      s = std::make_unique<GroupState>(decode_state(stored_payload(*v, "stored group state")));
    }
    Group g(storage, std::move(s));
    if (kept) {
      g.seen_ = version;
      g.clean_ = true;
    }
    return g;
  });
}

void Group::remove(Storage& storage, ByteView group_id) { storage.remove(group_key(group_id)); }

const Bytes& Group::group_id() const { return state_->ctx.group_id; }
std::uint64_t Group::epoch() const { return state_->ctx.epoch; }
bool Group::active() const { return state_->active; }
std::uint32_t Group::own_leaf() const { return state_->priv.own_leaf; }
Bytes Group::epoch_authenticator() const { return state_->secrets.epoch_authenticator; }
Bytes Group::ratchet_tree() const { return encode(state_->tree.to_ratchet_tree()); }
bool Group::has_pending() const { return state_->pending.has_value(); }
const Bytes* Group::pending_commit() const { return state_->pending ? &state_->pending->commit : nullptr; }

std::vector<MemberInfo> Group::members() const {
  std::vector<MemberInfo> out;
  for (LeafIndex l : state_->tree.members()) out.push_back(member_of(state_->tree, l));
  return out;
}

Bytes Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  return mls_export(state_->secrets.exporter_secret, label, context, length);
}

Result<Bytes> Group::group_info(const Signer& signer) const {
  return guarded([&] { return encode(MlsMessage{kProtocolVersion, make_group_info(*state_, signer)}); });
}

namespace {

void check_operational(const GroupState& s) {
  if (!s.active) fail("group is inactive");
  if (s.pending) fail("group: a commit is already pending");
}

CommitOutput make_commit(GroupState& s, std::vector<Proposal> proposals, const std::vector<KeyPackage>& adds,
                         const Signer& signer) {
  GroupState next = copy_current(s);
  std::vector<SentProposal> sent;
  for (const auto& p : proposals) sent.push_back({p, s.priv.own_leaf});
  Applied applied = apply_proposals(next, sent, s.priv.own_leaf, std::nullopt);
  next.ctx.epoch = s.ctx.epoch + 1;

  LeafNode own = *next.tree.leaf(s.priv.own_leaf);
  auto prepared = prepare_path(next.tree, next.priv, s.priv.own_leaf, own, s.ctx.group_id, signer.signing_key());
  GroupContext provisional = next.ctx;
  provisional.tree_hash = next.tree.tree_hash();
  UpdatePath path = encrypt_path(next.tree, prepared, provisional, applied.added);

  FramedContent content;
  content.group_id = s.ctx.group_id;
  content.epoch = s.ctx.epoch;
  content.sender = {SenderType::member, s.priv.own_leaf};
  Commit commit;
  for (auto& p : proposals) commit.proposals.push_back({std::move(p)});
  commit.path = std::move(path);
  content.content = std::move(commit);
  AuthenticatedContent ac = sign_content(WireFormat::public_message, std::move(content), signer.signing_key(), s.ctx);

  next.ctx.tree_hash = provisional.tree_hash;
  next.ctx.confirmed_transcript_hash = confirmed_transcript_hash(s.interim_transcript_hash, ac);
  start_epoch(next, next_epoch(s.secrets.init_secret, prepared.commit_secret, zero_secret(), next.ctx));
  ac.auth.confirmation_tag = crypto::hmac_sha256(next.secrets.confirmation_key, next.ctx.confirmed_transcript_hash);
  next.confirmation_tag = ac.auth.confirmation_tag;
  next.interim_transcript_hash = interim_transcript_hash(next.ctx.confirmed_transcript_hash, next.confirmation_tag);

  CommitOutput out;
  out.commit = encode(MlsMessage{kProtocolVersion, protect_public(ac, s.secrets.membership_key, s.ctx)});
  if (!adds.empty()) {
    GroupInfo gi = make_group_info(next, signer);
    Welcome w;
    w.encrypted_group_info = crypto::aead_seal(welcome_key(next.secrets.welcome_secret),
                                               welcome_nonce(next.secrets.welcome_secret), {}, encode(gi));
    for (std::size_t i = 0; i < adds.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = next.secrets.joiner_secret;
      gs.path_secret = PathSecret{path_secret_for(prepared, applied.added[i])};
      w.secrets.push_back({adds[i].ref(), encrypt_with_label(adds[i].init_key, "Welcome", w.encrypted_group_info,
                                                             encode(gs))});
    }
    out.welcome = encode(MlsMessage{kProtocolVersion, std::move(w)});
  }
  s.pending = Pending{out.commit, out.welcome, encode_state(next)};
  return out;
}

// Moves `s` to the staged next state, keeping the message secrets of the
// epoch left behind.
void merge_into(GroupState& s, GroupState next) {
  next.past = std::move(s.past);
  if (next.active) {
    next.past.insert(next.past.begin(), PastEpoch{s.ctx, std::move(s.secret_tree), s.secrets.sender_data_secret,
                                                  leaves_of(s.tree), {}});
    if (next.past.size() > kPastEpochs) next.past.resize(kPastEpochs);
  }
  next.pending.reset();
  s = std::move(next);
}

}  // namespace

Result<CommitOutput> Group::commit_add(const std::vector<Bytes>& key_packages, const Signer& signer, std::uint64_t now) {
  touch();
  return guarded([&] {
    check_operational(*state_);
    if (key_packages.empty()) fail("commit: no key packages to add");
    std::vector<Proposal> proposals;
    std::vector<KeyPackage> kps;
    for (const auto& b : key_packages) {
      auto kp = decode_or_throw<KeyPackage>(b, "KeyPackage");
      if (kp.cipher_suite != kCipherSuite) fail("key package: cipher suite is not the group's");
      validate_key_package_or_throw(kp, now);
      proposals.push_back({Add{kp}});
      kps.push_back(std::move(kp));
    }
    auto out = make_commit(*state_, std::move(proposals), kps, signer);
    save();
    return out;
  });
}

Result<CommitOutput> Group::commit_remove(const std::vector<std::uint32_t>& leaves, const Signer& signer) {
  touch();
  return guarded([&] {
    check_operational(*state_);
    if (leaves.empty()) fail("commit: no members to remove");
    std::vector<Proposal> proposals;
    for (auto l : leaves) proposals.push_back({Remove{l}});
    auto out = make_commit(*state_, std::move(proposals), {}, signer);
    save();
    return out;
  });
}

Result<CommitOutput> Group::commit_change(const std::vector<std::uint32_t>& leaves,
                                          const std::vector<Bytes>& key_packages, const Signer& signer,
                                          std::uint64_t now) {
  touch();
  return guarded([&] {
    check_operational(*state_);
    if (leaves.empty() && key_packages.empty()) fail("commit: nothing to change");
    std::vector<Proposal> proposals;
    for (auto l : leaves) proposals.push_back({Remove{l}});
    std::vector<KeyPackage> kps;
    for (const auto& b : key_packages) {
      auto kp = decode_or_throw<KeyPackage>(b, "KeyPackage");
      if (kp.cipher_suite != kCipherSuite) fail("key package: cipher suite is not the group's");
      validate_key_package_or_throw(kp, now);
      proposals.push_back({Add{kp}});
      kps.push_back(std::move(kp));
    }
    auto out = make_commit(*state_, std::move(proposals), kps, signer);
    save();
    return out;
  });
}

Result<void> Group::merge_pending() {
  touch();
  return guarded([&] {
    if (!state_->pending) return;
    GroupState next = decode_state(state_->pending->next_state);
    merge_into(*state_, std::move(next));
    save();
  });
}

Result<void> Group::discard_pending() {
  touch();
  return guarded([&] {
    if (!state_->pending) return;
    state_->pending.reset();
    save();
  });
}

Result<void> Group::merge_staged(const StagedCommit& staged) {
  touch();
  return guarded([&] {
    if (!state_->active) fail("group is inactive");
    if (!staged.state || staged.epoch != state_->ctx.epoch + 1) fail("staged commit: not for the next epoch");
    GroupState next = *staged.state;
    merge_into(*state_, std::move(next));
    save();
  });
}

Result<Bytes> Group::encrypt(ByteView plaintext, const Signer& signer) {
  touch();
  return guarded([&] {
    if (!state_->active) fail("group is inactive");
    const GroupState& s = *state_;
    FramedContent c;
    c.group_id = s.ctx.group_id;
    c.epoch = s.ctx.epoch;
    c.sender = {SenderType::member, s.priv.own_leaf};
    c.content = Bytes(plaintext.begin(), plaintext.end());
    auto ac = sign_content(WireFormat::private_message, std::move(c), signer.signing_key(), s.ctx);
    SecretTree ratchets = s.secret_tree;
    auto pm = protect_private(ac, ratchets, s.secrets.sender_data_secret);
    Bytes out = encode(MlsMessage{kProtocolVersion, std::move(pm)});
    state_->secret_tree = std::move(ratchets);
    save();
    return out;
  });
}

namespace {

struct OpenedPublic {
  AuthenticatedContent ac;
  EncodedContent encoded;
};

// Checks a PublicMessage from a member of the current epoch and returns its
// content (membership tag and signature verified), moved out of the message,
// with the encoding the checks were made on.
OpenedPublic open_public(const GroupState& s, PublicMessage&& pm) {
  check_sender(pm.content.sender);
  EncodedContent encoded = encode_content(WireFormat::public_message, pm.content, s.ctx);
  if (pm.content.sender.sender_type == SenderType::member &&
      !crypto::equal(membership_tag(s.secrets.membership_key, encoded, pm.auth, pm.content.content_type()),
                     pm.membership_tag))
    fail("PublicMessage: membership tag does not verify");
  const LeafNode* leaf = s.tree.leaf(pm.content.sender.index);
  if (!leaf) fail("PublicMessage: sender leaf is blank");
  if (!verify_content(encoded, leaf->signature_key, pm.auth.signature))
    fail("PublicMessage: content signature does not verify");
  return {AuthenticatedContent{WireFormat::public_message, std::move(pm.content), std::move(pm.auth)},
          std::move(encoded)};
}

AuthenticatedContent open_private(const GroupState& s, const PrivateMessage& pm, SecretTree& tree,
                                  const Bytes& sender_data_secret, const GroupContext& ctx,
                                  const std::vector<PastLeaf>* past_leaves, MemberInfo& sender) {
  AuthenticatedContent ac = unprotect_private(pm, tree, sender_data_secret);
  LeafIndex l = ac.content.sender.index;
  if (past_leaves) {
    auto it = std::find_if(past_leaves->begin(), past_leaves->end(), [&](const PastLeaf& p) { return p.leaf == l; });
    if (it == past_leaves->end()) fail("application message from a non-member");
    sender = {l, it->credential, it->signature_key};
  } else {
    if (!s.tree.leaf(l)) fail("application message from a non-member");
    sender = member_of(s.tree, l);
  }
  if (!verify_content(ac, sender.signature_key, ctx)) fail("PrivateMessage: content signature does not verify");
  return ac;
}

// `encoded` is the content's encoding when the caller has made it already.
StagedCommit stage_commit(const GroupState& s, const AuthenticatedContent& ac, const std::vector<Bytes>& by_reference,
                          std::uint64_t now, const EncodedContent* encoded = nullptr) {
  const Commit& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = ac.content.sender.index;
  if (committer == s.priv.own_leaf) fail("commit: from this member but not its pending commit");
  if (ac.wire_format == WireFormat::public_message && ac.auth.confirmation_tag.size() != kNh)
    fail("commit: confirmation tag of the wrong size");

  // Resolve proposals: inline ones from the committer, referenced ones from
  // the messages the caller passed.
  std::map<Bytes, SentProposal> known;
  for (const auto& m : by_reference) {
    auto msg = decode_message(m);
    auto* pm = std::get_if<PublicMessage>(&msg.body);
    if (!pm || pm->content.content_type() != ContentType::proposal || pm->content.epoch != s.ctx.epoch ||
        pm->content.group_id != s.ctx.group_id)
      continue;
    auto pac = std::move(open_public(s, std::move(*pm)).ac);
    known.emplace(ref_hash("MLS 1.0 Proposal Reference", encode(pac)),
                  SentProposal{std::get<Proposal>(pac.content.content), pac.content.sender.index});
  }
  std::vector<SentProposal> props;
  for (const auto& p : commit.proposals) {
    if (auto* inl = std::get_if<Proposal>(&p.value)) {
      if (inl->type() == ProposalType::update) fail("commit: inline update proposal");
      props.push_back({*inl, committer});
    } else {
      auto it = known.find(std::get<Bytes>(p.value));
      if (it == known.end()) fail("commit: referenced proposal not known");
      props.push_back(it->second);
    }
  }

  GroupState next = copy_current(s);
  Applied applied = apply_proposals(next, props, committer, now);
  if (applied.path_required && !commit.path) fail("commit: path required but absent");
  next.ctx.epoch = s.ctx.epoch + 1;

  StagedCommit staged;
  staged.added = applied.added_members;
  staged.removed = applied.removed_members;
  staged.committer = member_of(s.tree, committer);
  staged.epoch = next.ctx.epoch;
  const auto note_change = [&](LeafIndex l, const LeafNode& after) {
    const LeafNode* before = s.tree.leaf(l);
    if (before && (before->credential != after.credential || before->signature_key != after.signature_key))
      staged.changed.push_back({member_of(s.tree, l), MemberInfo{l, after.credential, after.signature_key}});
  };
  for (const auto& sp : props)
    if (auto* u = std::get_if<Update>(&sp.proposal.value)) note_change(sp.sender, u->leaf_node);
  if (commit.path) note_change(committer, commit.path->leaf_node);
  if (applied.removes_own) {
    // We cannot follow the group past our removal: keep the old epoch's
    // state, marked inactive.
    GroupState gone = copy_current(s);
    gone.active = false;
    staged.removes_us = true;
    staged.state = std::make_shared<GroupState>(std::move(gone));
    return staged;
  }

  Bytes commit_secret = zero_secret();
  if (commit.path) {
    validate_leaf_node(commit.path->leaf_node, next.tree, committer, LeafNodeSource::commit, s.ctx.group_id,
                       committer, std::nullopt);
    apply_path(next.tree, committer, *commit.path, s.ctx.group_id, false);
    GroupContext provisional = next.ctx;
    provisional.tree_hash = next.tree.tree_hash();
    commit_secret = decrypt_path(next.tree, next.priv, committer, *commit.path, provisional, applied.added);
  }
  next.priv.prune(next.tree);
  next.ctx.tree_hash = next.tree.tree_hash();
  next.ctx.confirmed_transcript_hash = encoded
                                           ? confirmed_transcript_hash(s.interim_transcript_hash, *encoded,
                                                                       ac.auth.signature)
                                           : confirmed_transcript_hash(s.interim_transcript_hash, ac);
  start_epoch(next, next_epoch(s.secrets.init_secret, commit_secret, zero_secret(), next.ctx));
  Bytes tag = crypto::hmac_sha256(next.secrets.confirmation_key, next.ctx.confirmed_transcript_hash);
  if (!crypto::equal(tag, ac.auth.confirmation_tag)) fail("commit: confirmation tag does not verify");
  next.confirmation_tag = ac.auth.confirmation_tag;
  next.interim_transcript_hash = interim_transcript_hash(next.ctx.confirmed_transcript_hash, next.confirmation_tag);
  staged.state = std::make_shared<GroupState>(std::move(next));
  return staged;
}

std::string epochs_text(std::uint64_t message, std::uint64_t member) {
  return "message at epoch " + std::to_string(message) + ", member at " + std::to_string(member);
}

}  // namespace

Result<Processed> Group::process(ByteView message, const std::vector<Bytes>& by_reference, std::uint64_t now) {
  touch();
  return guarded([&]() -> Processed {
    MlsMessage msg = decode_message(message);
    const GroupState& s = *state_;
    if (!s.active) fail("group is inactive");

    if (auto* pm = std::get_if<PublicMessage>(&msg.body)) {
      const FramedContent& c = pm->content;
      if (c.group_id != s.ctx.group_id) fail("PublicMessage: for another group");
      if (c.content_type() == ContentType::application) fail("application message sent unencrypted");
      if (c.epoch < s.ctx.epoch) {
        if (c.content_type() == ContentType::commit) return IgnoredMessage{};
        fail("proposal from a past epoch: " + epochs_text(c.epoch, s.ctx.epoch));
      }
      if (c.epoch > s.ctx.epoch) fail(epochs_text(c.epoch, s.ctx.epoch));
      if (s.pending && c.content_type() == ContentType::commit &&
          std::equal(message.begin(), message.end(), s.pending->commit.begin(), s.pending->commit.end())) {
        StagedCommit own;
        own.own = true;
        own.epoch = s.ctx.epoch + 1;
        own.state = std::make_shared<GroupState>(decode_state(s.pending->next_state));
        return own;
      }
      const std::uint32_t sender = c.sender.index;
      auto [ac, encoded] = open_public(s, std::move(*pm));  // `c` is moved from now
      if (auto* p = std::get_if<Proposal>(&ac.content.content)) {
        refuse_unsupported(*p);
        // Validate by applying it alone to a copy; nothing is kept.
        if (p->type() == ProposalType::update) {
          auto& u = std::get<Update>(p->value);
          validate_leaf_node(u.leaf_node, s.tree, sender, LeafNodeSource::update, s.ctx.group_id, sender,
                             std::nullopt);
        } else {
          GroupState trial = copy_current(s);
          apply_proposals(trial, {{*p, sender}}, std::uint32_t(-1), now);
        }
        return ProposalMessage{*p, sender};
      }
      return stage_commit(s, ac, by_reference, now, &encoded);
    }

    auto* pm = std::get_if<PrivateMessage>(&msg.body);
    if (!pm) fail("not a group message");
    if (pm->group_id != s.ctx.group_id) fail("PrivateMessage: for another group");
    if (pm->epoch > s.ctx.epoch) fail(epochs_text(pm->epoch, s.ctx.epoch));
    if (pm->epoch < s.ctx.epoch && pm->content_type == ContentType::commit) return IgnoredMessage{};
    // Decrypt with a copy of the epoch's ratchets; it replaces them only once
    // the whole message checked out.
    MemberInfo sender;
    AuthenticatedContent ac;
    SecretTree* live = nullptr;
    SecretTree ratchets;
    if (pm->epoch == s.ctx.epoch) {
      live = &state_->secret_tree;
      ratchets = *live;
      ac = open_private(s, *pm, ratchets, s.secrets.sender_data_secret, s.ctx, nullptr, sender);
    } else {
      auto it = std::find_if(state_->past.begin(), state_->past.end(),
                             [&](const PastEpoch& p) { return p.ctx.epoch == pm->epoch; });
      if (it == state_->past.end()) fail("PrivateMessage: epoch " + std::to_string(pm->epoch) + " no longer kept");
      if (pm->content_type != ContentType::application)
        fail("proposal from a past epoch: " + epochs_text(pm->epoch, s.ctx.epoch));
      live = &it->secret_tree;
      ratchets = *live;
      ac = open_private(s, *pm, ratchets, it->sender_data_secret, it->ctx, &it->leaves, sender);
      // Written before a commit that removed (or replaced) its sender: read
      // after that commit it would show as a member's message.
      const LeafNode* now_there = s.tree.leaf(sender.leaf);
      if (!now_there || now_there->credential != sender.credential || now_there->signature_key != sender.signature_key)
        fail("application message from a member no longer in the group");
    }
    Processed out;
    if (auto* data = std::get_if<Bytes>(&ac.content.content)) {
      out = ApplicationMessage{*data, sender};
    } else {
      check_sender(ac.content.sender);
      if (auto* p = std::get_if<Proposal>(&ac.content.content)) {
        refuse_unsupported(*p);
        out = ProposalMessage{*p, ac.content.sender.index};
      } else {
        out = stage_commit(s, ac, by_reference, now);
      }
    }
    *live = std::move(ratchets);
    save();
    return out;
  });
}

Result<Group> Group::join(Storage& storage, ByteView welcome_bytes,
                          const std::optional<RatchetTree>& external_tree,
                          const std::vector<std::pair<Bytes, Bytes>>& external_psks) {
  return guarded([&] {
    MlsMessage msg = decode_message(welcome_bytes);
    auto* w = std::get_if<Welcome>(&msg.body);
    if (!w) fail("not a Welcome");
    if (w->cipher_suite != kCipherSuite) fail("Welcome: cipher suite is not supported");

    // Find the key package it is for among ours.
    const EncryptedGroupSecrets* egs = nullptr;
    std::optional<Bytes> kp_value;
    for (const auto& e : w->secrets) {
      kp_value = storage.get(key_package_key(e.new_member));
      if (kp_value) {
        egs = &e;
        break;
      }
    }
    if (!egs) fail("Welcome: not for any key package of this member");
    auto kpp = decode_or_throw<KeyPackagePrivateRecord>(stored_payload(*kp_value, "stored key package"), "stored key package");

    Bytes gs_bytes = decrypt_with_label(kpp.init_priv, "Welcome", w->encrypted_group_info, egs->encrypted_group_secrets);
    auto gs = decode_or_throw<GroupSecrets>(gs_bytes, "GroupSecrets");
    std::vector<std::pair<PreSharedKeyId, Bytes>> psks;
    for (const auto& id : gs.psks) {
      auto it = std::find_if(external_psks.begin(), external_psks.end(),
                             [&](const auto& e) { return id.psktype == 1 && e.first == id.psk_id; });
      if (it == external_psks.end()) fail("pre-shared keys are not supported");
      psks.emplace_back(id, it->second);
    }
    const Bytes psk = psk_secret(psks);

    Bytes member = crypto::hkdf_extract(gs.joiner_secret, psk);
    Bytes welcome_secret = derive_secret(member, "welcome");
    Bytes gi_bytes = crypto::aead_open(welcome_key(welcome_secret), welcome_nonce(welcome_secret), {},
                                       w->encrypted_group_info, "Welcome group info");
    auto gi = decode_or_throw<GroupInfo>(gi_bytes, "GroupInfo");
    if (gi.group_context.version != kProtocolVersion || gi.group_context.cipher_suite != kCipherSuite)
      fail("GroupInfo: version or cipher suite is not the Welcome's");
    if (storage.get(group_key(gi.group_context.group_id))) fail("Welcome: a group with this id exists");

    auto s = std::make_unique<GroupState>();
    s->ctx = gi.group_context;
    if (const Extension* rt = find_extension(gi.extensions, ExtensionType::ratchet_tree)) {
      s->tree = Tree::from_ratchet_tree(decode_or_throw<RatchetTree>(rt->extension_data, "ratchet tree"));
    } else if (external_tree) {
      s->tree = Tree::from_ratchet_tree(*external_tree);
    } else {
      fail("Welcome: no ratchet tree");
    }
    s->tree.validate(s->ctx.group_id);
    if (s->tree.tree_hash() != s->ctx.tree_hash) fail("GroupInfo: tree hash does not match the tree");
    const LeafNode* signer = s->tree.leaf(gi.signer);
    if (!signer) fail("GroupInfo: signer leaf is blank");
    if (!verify_with_label(signer->signature_key, "GroupInfoTBS", gi.to_be_signed(), gi.signature))
      fail("GroupInfo: signature does not verify");

    std::optional<LeafIndex> own;
    for (LeafIndex l : s->tree.members())
      if (*s->tree.leaf(l) == kpp.kp.leaf_node) own = l;
    if (!own) fail("Welcome: this member's leaf is not in the tree");
    s->priv.own_leaf = *own;
    s->priv.set(leaf_node(*own), kpp.encryption_priv, kpp.kp.leaf_node.encryption_key);
    if (gs.path_secret) {
      auto fdp = s->tree.filtered_direct_path(gi.signer);
      auto it = std::find_if(fdp.begin(), fdp.end(), [&](NodeIndex p) { return in_subtree(leaf_node(*own), p); });
      if (it == fdp.end()) fail("GroupSecrets: path secret without a common ancestor");
      s->priv.implant(s->tree, gi.signer, *it, gs.path_secret->path_secret);
    }

    start_epoch(*s, epoch_from_joiner(gs.joiner_secret, psk, s->ctx));
    Bytes tag = crypto::hmac_sha256(s->secrets.confirmation_key, s->ctx.confirmed_transcript_hash);
    if (!crypto::equal(tag, gi.confirmation_tag)) fail("GroupInfo: confirmation tag does not verify");
    s->confirmation_tag = gi.confirmation_tag;
    s->interim_transcript_hash = interim_transcript_hash(s->ctx.confirmed_transcript_hash, s->confirmation_tag);

    storage.remove(key_package_key(egs->new_member));
    Group g(storage, std::move(s));
    g.save();
    return g;
  });
}

void store_key_package_private(Storage& storage, const KeyPackage& kp, ByteView init_priv, ByteView encryption_priv) {
  KeyPackagePrivateRecord r{kp, Bytes(init_priv.begin(), init_priv.end()),
                            Bytes(encryption_priv.begin(), encryption_priv.end())};
  storage.put(key_package_key(kp.ref()), stored_value(encode(r)));
}

Result<Bytes> make_key_package(Storage& storage, const Credential& credential, const Signer& signer, std::uint64_t now) {
  return guarded([&] {
    auto init = hpke::generate_key_pair();
    auto enc = hpke::generate_key_pair();
    KeyPackage kp;
    kp.init_key = init.pub;
    kp.leaf_node.encryption_key = enc.pub;
    kp.leaf_node.signature_key = signer.pub;
    kp.leaf_node.credential = credential;
    kp.leaf_node.capabilities = default_capabilities();
    kp.leaf_node.source = LeafNodeSource::key_package;
    kp.leaf_node.lifetime = {now, now + kKeyPackageLifetime};
    kp.leaf_node.sign(signer.signing_key(), {}, 0);
    kp.sign(signer.signing_key());
    store_key_package_private(storage, kp, init.priv, enc.priv);
    return encode(kp);
  });
}

std::size_t prune_key_packages(Storage& storage, std::size_t keep, std::uint64_t now) {
  const Bytes prefix = to_bytes("key_package/");
  struct Held {
    std::uint64_t start;
    Bytes key;
  };
  std::vector<Held> live;
  std::vector<Bytes> gone;
  for (const auto& [key, value] : storage.list()) {
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    Lifetime life;
    try {
      life = decode_or_throw<KeyPackagePrivateRecord>(stored_payload(value, "stored key package"), "stored key package")
                 .kp.leaf_node.lifetime;
    } catch (const std::exception&) {
      continue;
    }
    if (life.not_after < now)
      gone.push_back(key);
    else
      live.push_back({life.not_before, key});
  }
  if (live.size() > keep) {
    std::stable_sort(live.begin(), live.end(), [](const Held& a, const Held& b) { return a.start > b.start; });
    for (std::size_t k = keep; k < live.size(); ++k) gone.push_back(live[k].key);
  }
  for (const auto& key : gone) storage.remove(key);
  return gone.size();
}

Result<ValidatedKeyPackage> validate_key_package(ByteView bytes, std::uint64_t now) {
  return guarded([&] {
    auto kp = decode_or_throw<KeyPackage>(bytes, "KeyPackage");
    validate_key_package_or_throw(kp, now);
    Bytes ref = kp.ref();
    return ValidatedKeyPackage{std::move(kp), std::move(ref)};
  });
}

}  // namespace tarnelo::platform::mls
