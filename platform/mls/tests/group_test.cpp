// Groups made by our own senders: three members end to end, and a table of
// hostile inputs that must each fail cleanly without touching stored state.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "group_state.hpp"
#include "mls/framing.hpp"
#include "mls/group.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {

std::uint64_t now() { return std::uint64_t(std::time(nullptr)); }
const Bytes kGroupId = to_bytes("conversation-1");

// One member: its own storage, moved whole into a fresh instance before each
// step, so nothing can survive outside it.
struct Member {
  explicit Member(std::string n) : name(std::move(n)) {}
  std::string name;
  Signer signer = Signer::generate();
  std::unique_ptr<MemoryStorage> storage = std::make_unique<MemoryStorage>();
  // Storages moved out of stay alive: a Group still open on one may go later.
  std::vector<std::unique_ptr<MemoryStorage>> retired;

  Credential credential() const { return basic_credential(to_bytes(name)); }
  void move_storage() {
    auto fresh = std::make_unique<MemoryStorage>();
    fresh->install(storage->list());
    retired.push_back(std::exchange(storage, std::move(fresh)));
  }
  Group group() {
    move_storage();
    auto g = Group::load(*storage, kGroupId);
    if (!g) throw std::runtime_error(g.error().message);
    return std::move(*g);
  }
  Bytes key_package() { return make_key_package(*storage, credential(), signer, now()).value(); }
  GroupState state() const {
    auto v = storage->get(group_key(kGroupId));
    return decode_or_throw<GroupState>(stored_payload(*v, "state"), "state");
  }
};

Bytes encrypt(Member& m, const std::string& text) {
  auto g = m.group();
  auto r = g.encrypt(to_bytes(text), m.signer);
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

std::string read_text(Member& m, const Bytes& msg) {
  auto g = m.group();
  auto r = g.process(msg, {}, now());
  if (!r) return "error: " + r.error().message;
  auto* app = std::get_if<ApplicationMessage>(&*r);
  if (!app) return "not an application message";
  return std::string(app->plaintext.begin(), app->plaintext.end());
}

// A, B and C in one group: A adds B and C with one Welcome.
struct Trio : ::testing::Test {
  Member a{"alice"}, b{"bob"}, c{"carol"};

  void SetUp() override {
    ASSERT_TRUE(Group::create(*a.storage, kGroupId, a.credential(), a.signer, now()));
    Bytes kb = b.key_package(), kc = c.key_package();
    auto ga = a.group();
    auto out = ga.commit_add({kb, kc}, a.signer, now());
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->welcome);
    ASSERT_TRUE(ga.merge_pending());
    for (Member* m : {&b, &c}) {
      m->move_storage();
      auto joined = Group::join(*m->storage, *out->welcome);
      ASSERT_TRUE(joined) << joined.error().message;
      EXPECT_EQ(joined->epoch(), 1u);
      EXPECT_EQ(joined->epoch_authenticator(), ga.epoch_authenticator());
    }
    EXPECT_EQ(ga.members().size(), 3u);
  }
};

TEST_F(Trio, MessagesEachWayReorderedAndJumps) {
  EXPECT_EQ(b.group().own_leaf(), 1u);
  EXPECT_EQ(c.group().own_leaf(), 2u);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<Bytes> sent;
    for (int i = 0; i < 50; ++i) sent.push_back(encrypt(*from, from->name + " " + std::to_string(i)));
    // Deliver each block of 5 in reverse: every message within 5 generations.
    for (int block = 0; block < 50; block += 5)
      for (int i = block + 4; i >= block; --i)
        EXPECT_EQ(read_text(*to, sent[i]), from->name + " " + std::to_string(i));
    // The third member reads them in order, with the sender's identity.
    for (int i = 0; i < 50; ++i) {
      auto g = c.group();
      auto r = g.process(sent[i], {}, now());
      ASSERT_TRUE(r) << r.error().message;
      auto& app = std::get<ApplicationMessage>(*r);
      EXPECT_EQ(app.sender.credential, from->credential());
      EXPECT_EQ(app.sender.signature_key, from->signer.pub);
    }
    EXPECT_NE(read_text(*to, sent[7]).rfind("error: ", 0), std::string::npos) << "replay refused";
  }
  // A jump of 999 generations is read; one of 1,001 is refused.
  for (int i = 0; i < 999; ++i) encrypt(a, "dropped");
  EXPECT_EQ(read_text(b, encrypt(a, "after 999")), "after 999");
  for (int i = 0; i < 1001; ++i) encrypt(a, "dropped");
  auto before = b.storage->list();
  std::string far = read_text(b, encrypt(a, "after 1001"));
  EXPECT_NE(far.find("is more than 1000 ahead"), std::string::npos) << far;
  EXPECT_EQ(b.storage->list(), before);
}

TEST_F(Trio, RemovedMemberCannotRead) {
  auto ga = a.group();
  auto out = ga.commit_remove({2}, a.signer);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->welcome);
  // A second commit while one is pending is refused.
  EXPECT_FALSE(ga.commit_remove({1}, a.signer));
  ASSERT_TRUE(ga.merge_pending());

  auto gb = b.group();
  auto sb = gb.process(out->commit, {}, now());
  ASSERT_TRUE(sb) << sb.error().message;
  auto& staged_b = std::get<StagedCommit>(*sb);
  EXPECT_FALSE(staged_b.removes_us);
  ASSERT_TRUE(gb.merge_staged(staged_b));
  EXPECT_EQ(gb.epoch_authenticator(), a.group().epoch_authenticator());
  EXPECT_EQ(gb.members().size(), 2u);

  auto gc = c.group();
  auto sc = gc.process(out->commit, {}, now());
  ASSERT_TRUE(sc) << sc.error().message;
  auto& staged_c = std::get<StagedCommit>(*sc);
  EXPECT_TRUE(staged_c.removes_us);
  ASSERT_TRUE(gc.merge_staged(staged_c));

  Bytes next = encrypt(a, "without carol");
  EXPECT_EQ(read_text(b, next), "without carol");
  auto g = c.group();
  EXPECT_FALSE(g.active());
  auto r = g.process(next, {}, now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "group is inactive");
  // The commit read again an epoch later is ignored.
  auto gb2 = b.group();
  auto again = gb2.process(out->commit, {}, now());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(*again));
}

// A message of carol's written before alice removed her, read by bob after
// the removal: it would show as a member's message in the epoch that no
// longer has her. alice's own message of that epoch still reads.
TEST_F(Trio, AMessageOfARemovedMemberReadAfterTheRemovalIsRefused) {
  const Bytes carols = encrypt(c, "before I was removed");
  const Bytes alices = encrypt(a, "sent in the same epoch");
  auto ga = a.group();
  auto out = ga.commit_remove({2}, a.signer);
  ASSERT_TRUE(out);
  ASSERT_TRUE(ga.merge_pending());
  {
    auto gb = b.group();
    auto staged = gb.process(out->commit, {}, now());
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE(gb.merge_staged(std::get<StagedCommit>(*staged)));
  }
  EXPECT_EQ(read_text(b, carols), "error: application message from a member no longer in the group");
  EXPECT_EQ(read_text(b, alices), "sent in the same epoch");
}

// Messages handed over far out of order: each reads once while it is at
// most 256 generations behind its sender's newest; further behind, its key
// is gone.
TEST_F(Trio, MessagesFarBehindTheSendersNewestReadWithinTheBound) {
  std::vector<Bytes> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(encrypt(a, "m" + std::to_string(i)));
  EXPECT_EQ(read_text(b, sent[299]), "m299");
  for (int i : {100, 43, 298, 250}) EXPECT_EQ(read_text(b, sent[std::size_t(i)]), "m" + std::to_string(i)) << i;
  EXPECT_NE(read_text(b, sent[42]).find("already used or too old"), std::string::npos);
  EXPECT_NE(read_text(b, sent[100]).find("already used or too old"), std::string::npos) << "read once";
  // Only the skipped keys inside the bound are kept.
  GroupState held = b.state();
  EXPECT_EQ(held.secret_tree.ratchet(0, RatchetType::application).kept.size(), 256u - 4u);
}

// carol lost her state and comes back from a new key package: one commit of
// alice's takes her stale leaf out and her new one in; bob follows it, and
// carol reads what alice writes next.
TEST_F(Trio, AStaleLeafGivesWayToItsMembersNewKeyPackageInOneCommit) {
  c.storage = std::make_unique<MemoryStorage>();
  Bytes fresh = c.key_package();
  auto ga = a.group();
  // The new leaf beside the stale one would share its signature key.
  EXPECT_FALSE(ga.commit_add({fresh}, a.signer, now()));
  auto out = ga.commit_change({2}, {fresh}, a.signer, now());
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->welcome);
  ASSERT_TRUE(ga.merge_pending());
  auto gb = b.group();
  auto staged = gb.process(out->commit, {}, now());
  ASSERT_TRUE(staged) << staged.error().message;
  auto& st = std::get<StagedCommit>(*staged);
  ASSERT_EQ(st.removed.size(), 1u);
  ASSERT_EQ(st.added.size(), 1u);
  EXPECT_EQ(st.removed[0].signature_key, st.added[0].signature_key);
  ASSERT_TRUE(gb.merge_staged(st));
  c.move_storage();
  auto joined = Group::join(*c.storage, *out->welcome);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->epoch_authenticator(), ga.epoch_authenticator());
  EXPECT_EQ(read_text(c, encrypt(a, "welcome back")), "welcome back");
  EXPECT_EQ(read_text(b, encrypt(c, "I am back")), "I am back");
}

// bob's commit gives his own leaf carol's credential on the way: the staged
// commit names the leaf that changes, as it was and as it would be.
TEST_F(Trio, ACommitThatChangesItsCommittersCredentialSaysSo) {
  {
    auto v = b.storage->get(group_key(kGroupId));
    auto st = decode_or_throw<GroupState>(stored_payload(*v, "state"), "state");
    LeafNode own = *st.tree.leaf(1);
    own.credential = c.credential();
    st.tree.set_leaf(1, own);
    Writer w;
    w.u8(kStorageFormat);
    w.put(st);
    b.storage->put(group_key(kGroupId), std::move(w.out));
  }
  auto gb = b.group();
  auto out = gb.commit_remove({2}, b.signer);
  ASSERT_TRUE(out) << out.error().message;
  auto ga = a.group();
  auto staged = ga.process(out->commit, {}, now());
  ASSERT_TRUE(staged) << staged.error().message;
  const auto& changed = std::get<StagedCommit>(*staged).changed;
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first.leaf, 1u);
  EXPECT_EQ(changed[0].first.credential, b.credential());
  EXPECT_EQ(changed[0].second.credential, c.credential());
  // An ordinary commit changes no one.
  auto out2 = a.group().commit_remove({2}, a.signer);
  ASSERT_TRUE(out2);
  auto plain = c.group().process(out2->commit, {}, now());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(std::get<StagedCommit>(*plain).changed.empty());
}

TEST_F(Trio, OwnPendingCommitComesBack) {
  auto ga = a.group();
  auto out = ga.commit_remove({1}, a.signer);
  ASSERT_TRUE(out);
  auto r = ga.process(out->commit, {}, now());
  ASSERT_TRUE(r) << r.error().message;
  auto& staged = std::get<StagedCommit>(*r);
  EXPECT_TRUE(staged.own);
  ASSERT_TRUE(ga.merge_staged(staged));
  EXPECT_EQ(ga.epoch(), 2u);
  // Discarding leaves the epoch as it was.
  auto out2 = ga.commit_remove({2}, a.signer);
  ASSERT_TRUE(out2);
  ASSERT_TRUE(ga.discard_pending());
  EXPECT_FALSE(ga.has_pending());
  EXPECT_EQ(ga.epoch(), 2u);
}

// A storage that is not moved between steps keeps the last saved state
// decoded beside it. Whatever it keeps must be what decoding the stored
// bytes gives: a twin fed the same messages through fresh storages ends
// each step with the same stored bytes.
TEST_F(Trio, KeptStateMatchesTheStoredBytes) {
  MemoryStorage& kept = *b.storage;
  Member twin{"bob"};
  twin.storage->install(kept.list());
  const auto read = [](Storage& st, const Bytes& msg) {
    auto g = Group::load(st, kGroupId);
    ASSERT_TRUE(g) << g.error().message;
    auto r = g->process(msg, {}, now());
    ASSERT_TRUE(r) << r.error().message;
    if (auto* staged = std::get_if<StagedCommit>(&*r)) {
      ASSERT_TRUE(g->merge_staged(*staged));
    }
  };
  const auto step = [&](const Bytes& msg) {
    read(kept, msg);
    twin.move_storage();
    read(*twin.storage, msg);
    EXPECT_EQ(kept.list(), twin.storage->list());
  };
  for (int i = 0; i < 3; ++i) step(encrypt(a, "before " + std::to_string(i)));
  auto ga = a.group();
  auto out = ga.commit_remove({2}, a.signer);
  ASSERT_TRUE(out);
  ASSERT_TRUE(ga.merge_pending());
  step(out->commit);
  for (int i = 0; i < 3; ++i) step(encrypt(a, "after " + std::to_string(i)));
  EXPECT_EQ(Group::load(kept, kGroupId)->epoch(), 2u);
}

// What is kept is dropped once the stored bytes change under it: a second
// load that saved, or a whole map installed (another process's save).
TEST_F(Trio, KeptStateGoesWithTheStoredBytes) {
  MemoryStorage& st = *b.storage;
  const auto open = [&](Group& g, const Bytes& msg) {
    auto r = g.process(msg, {}, now());
    if (!r) return "error: " + r.error().message;
    auto& app = std::get<ApplicationMessage>(*r);
    return std::string(app.plaintext.begin(), app.plaintext.end());
  };
  const Bytes one = encrypt(a, "one"), two = encrypt(a, "two");
  {
    auto stale = Group::load(st, kGroupId).value();
    {
      auto g = Group::load(st, kGroupId).value();
      EXPECT_EQ(open(g, one), "one");
    }
  }  // `stale` goes last; had it been kept, "one" would open again
  {
    auto g = Group::load(st, kGroupId).value();
    EXPECT_EQ(open(g, one).rfind("error: ", 0), 0u) << "replay refused";
  }
  const auto before_two = st.list();
  {
    auto g = Group::load(st, kGroupId).value();
    EXPECT_EQ(open(g, two), "two");
  }
  st.install(before_two);
  auto g = Group::load(st, kGroupId).value();
  EXPECT_EQ(open(g, two), "two");
}

// Rewrites a PublicMessage with a fresh membership tag, so that only the
// change under test is wrong.
Bytes retag(const Bytes& msg, const GroupState& s, const std::function<void(PublicMessage&)>& change) {
  auto m = decode_message(msg);
  auto& pm = std::get<PublicMessage>(m.body);
  change(pm);
  AuthenticatedContent ac{WireFormat::public_message, pm.content, pm.auth};
  pm.membership_tag = membership_tag(s.secrets.membership_key, ac, s.ctx);
  return encode(m);
}

TEST_F(Trio, HostileInputTable) {
  // A genuine commit and application message from A, not yet read by B.
  auto ga = a.group();
  auto commit = ga.commit_remove({2}, a.signer);
  ASSERT_TRUE(commit);
  ASSERT_TRUE(ga.discard_pending());
  Bytes app = encrypt(a, "genuine");
  const GroupState sb = b.state();

  struct Case {
    std::string name;
    Bytes input;
    std::string error;  // a part of the expected text
  };
  std::vector<Case> cases;
  for (std::size_t n = 0; n < commit->commit.size(); ++n)
    cases.push_back({"commit cut at " + std::to_string(n), Bytes(commit->commit.begin(), commit->commit.begin() + n), ""});
  for (std::size_t n = 0; n < app.size(); ++n)
    cases.push_back({"application cut at " + std::to_string(n), Bytes(app.begin(), app.begin() + n), ""});
  Bytes huge_length = {0x00, 0x01, 0x00, 0x01, 0xbf, 0xff, 0xff, 0xff};
  huge_length.resize(huge_length.size() + 100, 0);
  cases.push_back({"length 2^30-1 over 100 bytes", huge_length, "declared length beyond the bytes left"});
  Bytes nine = app;
  nine.resize(9u << 20, 0);
  cases.push_back({"9 MiB", nine, "larger than 8 MiB"});
  cases.push_back({"prefix 0b11", {0x00, 0x01, 0x00, 0x02, 0xc0, 0, 0, 0, 0, 0, 0, 0}, "prefix 0b11"});
  Bytes bad_tag = commit->commit;
  bad_tag.back() ^= 1;
  cases.push_back({"bad membership tag", bad_tag, "membership tag does not verify"});
  cases.push_back({"bad content signature",
                   retag(commit->commit, sb, [](PublicMessage& pm) { pm.auth.signature[5] ^= 1; }),
                   "content signature does not verify"});
  {
    // Sender data naming C's leaf over A's ciphertext.
    auto m = decode_message(app);
    auto& pm = std::get<PrivateMessage>(m.body);
    ByteView sample(pm.ciphertext.data(), kNh);
    Bytes key = expand_with_label(sb.secrets.sender_data_secret, "key", sample, kNk);
    Bytes nonce = expand_with_label(sb.secrets.sender_data_secret, "nonce", sample, kNn);
    Writer aad;
    aad(pm.group_id, pm.epoch);
    aad.u8(std::uint8_t(pm.content_type));
    Bytes sd = crypto::aead_open(key, nonce, aad.out, pm.encrypted_sender_data, "sender data");
    sd[3] = 2;  // leaf_index 0 → 2
    pm.encrypted_sender_data = crypto::aead_seal(key, nonce, aad.out, sd);
    cases.push_back({"sender data naming another leaf", encode(m), "authentication failed"});
  }
  {
    FramedContent fc;
    fc.group_id = kGroupId;
    fc.epoch = sb.ctx.epoch;
    fc.sender = {SenderType::member, 0};
    fc.content = to_bytes("in the clear");
    auto ac = sign_content(WireFormat::public_message, fc, a.signer.priv, sb.ctx);
    cases.push_back({"application as PublicMessage",
                     encode(MlsMessage{kProtocolVersion, protect_public(ac, sb.secrets.membership_key, sb.ctx)}),
                     "application message sent unencrypted"});
  }
  cases.push_back({"commit from a future epoch",
                   retag(commit->commit, sb, [](PublicMessage& pm) { pm.content.epoch = 7; }),
                   "message at epoch 7, member at 1"});

  const auto stored = b.storage->list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = b.group();
    auto start = std::chrono::steady_clock::now();
    auto r = g.process(c.input, {}, now());
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(r.error().message.empty());
    if (!c.error.empty()) {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(b.storage->list(), stored);
  }
  // The genuine messages still go through.
  EXPECT_EQ(read_text(b, app), "genuine");
  auto g = b.group();
  auto staged = g.process(commit->commit, {}, now());
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(g.merge_staged(std::get<StagedCommit>(*staged)));
  // The same commit, now from a past epoch, is ignored and changes nothing.
  const auto after = b.storage->list();
  auto old = b.group().process(commit->commit, {}, now());
  ASSERT_TRUE(old);
  EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(*old));
  EXPECT_EQ(b.storage->list(), after);
}

TEST_F(Trio, WelcomeForAnotherKeyPackage) {
  Member d{"dave"}, e{"erin"};
  Bytes kd = d.key_package();
  e.key_package();  // e has a key package, but not the one welcomed
  auto ga = a.group();
  auto out = ga.commit_add({kd}, a.signer, now());
  ASSERT_TRUE(out);
  const auto stored = e.storage->list();
  auto r = Group::join(*e.storage, *out->welcome);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Welcome: not for any key package of this member");
  EXPECT_EQ(e.storage->list(), stored);
  auto not_welcome = Group::join(*e.storage, out->commit);
  ASSERT_FALSE(not_welcome);
  EXPECT_EQ(not_welcome.error().message, "not a Welcome");
}

TEST_F(Trio, ExpiredKeyPackageIsRefused) {
  Member d{"dave"};
  Bytes kd = make_key_package(*d.storage, d.credential(), d.signer, 1000).value();
  auto ga = a.group();
  auto r = ga.commit_add({kd}, a.signer, 1000 + kKeyPackageLifetime + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key package: outside its lifetime");
  EXPECT_TRUE(validate_key_package(kd, 1000 + kKeyPackageLifetime));
}

TEST_F(Trio, PruningKeyPackagesDropsExpiredOnesThenTheOldest) {
  Member d{"dave"};
  const auto made = [&](std::uint64_t at) { return make_key_package(*d.storage, d.credential(), d.signer, at).value(); };
  const std::uint64_t at = 10'000'000;
  made(at - kKeyPackageLifetime - 10);  // past its lifetime
  std::vector<Bytes> fresh;
  for (std::uint64_t k = 0; k < 6; ++k) fresh.push_back(made(at - 100 + k));
  const auto held = [&] {
    std::size_t n = 0;
    for (const auto& [key, value] : d.storage->list()) n += std::string(key.begin(), key.end()).starts_with("key_package/");
    return n;
  };
  ASSERT_EQ(held(), 7u);
  EXPECT_EQ(prune_key_packages(*d.storage, 4, at), 3u);
  EXPECT_EQ(held(), 4u);
  // The two oldest fresh ones lost their keys; the four newest kept theirs.
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    const bool kept = d.storage->get(key_package_key(validate_key_package(fresh[k], at)->ref)).has_value();
    EXPECT_EQ(kept, k >= 2) << k;
  }
  EXPECT_EQ(prune_key_packages(*d.storage, 4, at), 0u);
}

}  // namespace
}  // namespace tarnelo::platform::mls
