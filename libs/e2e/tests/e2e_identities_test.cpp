// First-seen identity keys, verification marks, the people of each
// conversation and the admission of offered key packages, on a real local.db.
#include "e2e_harness.hpp"

#include "e2e/membership.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;
using tarnelo::contracts::Ulid;

namespace {

struct Ann : Harness {
  TestPerson ann{"ann"};
  std::unique_ptr<Device> a = device(ann, "ann");
  E2eEngine& e = *a->engine;

  std::int64_t count(const std::string& sql) { return e.db().query_int(sql).value().value_or(-1); }
  std::string text(const std::string& sql) { return e.db().query_text(sql).value().value_or("<none>"); }
  // The safety notices of a conversation, as (id, notice, text).
  std::vector<std::tuple<std::string, std::string, std::string>> notices(const std::string& conv) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto st = e.db().cached("SELECT id, notice, text FROM e2e_messages WHERE sender = 'system' AND conversation = ?1 "
                            "ORDER BY id");
    (*st)->bind(1, conv);
    while (*(*st)->step()) out.emplace_back((*st)->text(0), (*st)->text(1), (*st)->text(2));
    (*st)->reset();
    return out;
  }
};

const std::string kBob = "bob@s1", kCarol = "carol@s1";
const std::string K1 = "key-one", K2 = "key-two", K3 = "key-three";

TEST(People, FirstSightChangedKeysMarksAndSafetyNotices) {
  Ann t;
  // An empty list leaves the stored people alone.
  ASSERT_TRUE(replace_people(t.e, "c1", {{kCarol, K2}}));
  EXPECT_TRUE(replace_people(t.e, "c1", {}).value().empty());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM e2e_people WHERE conversation = 'c1'"), 1);

  // First sight: keys recorded, no notice; the list is replaced whole.
  EXPECT_TRUE(replace_people(t.e, "c1", {{kBob, K1}, {kCarol, K2}}).value().empty());
  ASSERT_TRUE(replace_people(t.e, "c2", {{kBob, K1}}));
  EXPECT_EQ(stored_identity_key(t.e, kBob).value(), K1);
  const std::string since = t.text("SELECT since FROM e2e_identities WHERE user = 'bob@s1'");
  EXPECT_EQ(since.size(), 24u);  // 2025-03-01T09:15:30.250Z
  EXPECT_EQ(since.back(), 'Z');
  EXPECT_TRUE(replace_people(t.e, "c1", {{kBob, K1}, {kCarol, K2}}).value().empty());
  EXPECT_EQ(t.text("SELECT since FROM e2e_identities WHERE user = 'bob@s1'"), since);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM e2e_messages"), 0);

  ASSERT_TRUE(set_verified_mark(t.e, kBob, K1, true));
  EXPECT_TRUE(is_verified(t.e, kBob).value());
  // c1's greatest message id lies in the future: its notice sorts right after it.
  const Ulid future(0xFFFF000000000000ull, 5);
  ASSERT_TRUE(store_message(t.e, "c1", future.str(), kCarol, "t", Body{"later", {}, std::nullopt}, {}, false));

  // bob's key changes.
  EXPECT_EQ(replace_people(t.e, "c1", {{kBob, K3}, {kCarol, K2}}).value(), std::vector<std::string>{kBob});
  EXPECT_EQ(stored_identity_key(t.e, kBob).value(), K3);
  EXPECT_FALSE(is_verified(t.e, kBob).value());
  EXPECT_TRUE(verified_users(t.e).value().empty());
  EXPECT_EQ(t.text("SELECT identity_pub || ' ' || verified FROM e2e_verified WHERE user = 'bob@s1'"), K1 + " 0");
  const std::string notice = R"({"kind":"safety","user":"bob@s1"})";
  for (const std::string conv : {"c1", "c2"}) {
    auto n = t.notices(conv);
    ASSERT_EQ(n.size(), 1u) << conv;
    EXPECT_EQ(std::get<1>(n[0]), notice);
    EXPECT_EQ(std::get<2>(n[0]), "bob's safety number changed");
  }
  // Right after it, by a step nobody can tell in advance: the server cannot
  // take the id first, nor aim a delete at it.
  const auto after = Ulid::parse(std::get<0>(t.notices("c1")[0])).value();
  EXPECT_GT(after, future);
  EXPECT_EQ(after.hi(), future.hi());
  EXPECT_LE(after.lo() - future.lo(), std::uint64_t(1) << 40);
  EXPECT_LT(std::get<0>(t.notices("c2")[0]), future.str());  // a fresh id there
  const auto row = t.a->message("c1", std::get<0>(t.notices("c1")[0]));
  EXPECT_EQ(row->sender, "system");
  EXPECT_EQ(row->text, "bob's safety number changed");
  EXPECT_EQ(row->notice, nlohmann::json::parse(notice));
  // The new key may be verified again once compared.
  ASSERT_TRUE(set_verified_mark(t.e, kBob, K3, true));
  EXPECT_EQ(verified_users(t.e).value(), std::vector<std::string>{kBob});

  // A user id without an at sign is its own name.
  ASSERT_TRUE(replace_people(t.e, "c3", {{"dave", K1}}));
  EXPECT_EQ(replace_people(t.e, "c3", {{"dave", K2}}).value(), std::vector<std::string>{"dave"});
  EXPECT_EQ(std::get<2>(t.notices("c3").at(0)), "dave's safety number changed");
}

TEST(People, OwnKeyChangeResetsTheMarkWithoutANotice) {
  Ann t;
  const std::string me = t.a->user, mine = t.a->cert.identityPub;
  ASSERT_TRUE(replace_people(t.e, "c1", {{me, K1}}));
  ASSERT_TRUE(set_verified_mark(t.e, me, K1, true));
  EXPECT_TRUE(replace_people(t.e, "c1", {{me, mine}}).value().empty());
  EXPECT_EQ(stored_identity_key(t.e, me).value(), mine);
  EXPECT_EQ(t.count("SELECT verified FROM e2e_verified"), 0);
  EXPECT_TRUE(t.notices("c1").empty());
}

TEST(Marks, ConflictsOrderAndNoteIdentityKey) {
  Ann t;
  const E2eError changed = E2eError::conflict("this person's safety number changed: compare again");
  EXPECT_EQ(set_verified_mark(t.e, kBob, K1, true).error(), changed);  // no key stored
  EXPECT_EQ(note_identity_key(t.e, kBob, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(note_identity_key(t.e, kBob, K1).value(), K1);
  EXPECT_EQ(note_identity_key(t.e, kBob, K2).value(), K1);  // first seen stays
  EXPECT_EQ(set_verified_mark(t.e, kBob, K2, true).error(), changed);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM e2e_verified"), 0);

  auto mark = set_verified_mark(t.e, kBob, K1, false).value();
  EXPECT_EQ(mark.user, kBob);
  EXPECT_EQ(mark.identityPub, K1);
  EXPECT_FALSE(mark.verified);
  EXPECT_EQ(t.count("SELECT verified FROM e2e_verified WHERE user = 'bob@s1'"), 0);
  EXPECT_FALSE(is_verified(t.e, kBob).value());

  for (const std::string u : {"zed@s", "amy@s", "max@s"}) {
    ASSERT_TRUE(note_identity_key(t.e, u, K1));
    ASSERT_TRUE(set_verified_mark(t.e, u, K1, true));
  }
  EXPECT_EQ(verified_users(t.e).value(), (std::vector<std::string>{"amy@s", "max@s", "zed@s"}));
  // A mark for a key that is no longer the stored one does not count.
  ASSERT_TRUE(t.e.db().exec("UPDATE e2e_identities SET identity_pub = 'other' WHERE user = 'max@s'"));
  EXPECT_EQ(verified_users(t.e).value(), (std::vector<std::string>{"amy@s", "zed@s"}));
  EXPECT_FALSE(is_verified(t.e, "max@s").value());
}

TEST(KeyPackages, AdmissionTable) {
  Ann t;
  TestPerson bob{"bob"};
  auto b = t.device(bob, "bob");
  const Bytes kp = new_key_packages(*b->engine).value().front();
  // A server member's key package.
  auto srv = open_e2e_engine(t.root / "server.db", b->key, "acct", KeyPair::make().seed, ServerMember{"s1"}).value();
  const Bytes server_kp = new_key_packages(*srv).value().front();

  ASSERT_TRUE(replace_people(t.e, "c1", {{b->user, b->cert.identityPub}}));
  ASSERT_TRUE(replace_people(t.e, "c2", {{"carol@s1", K2}}));
  // Groups this device just founded: the people the conversation's list
  // shows may come in, not those the server's group state lists alone.
  ASSERT_TRUE(create_group(t.e, "c1"));
  ASSERT_TRUE(create_group(t.e, "c2"));
  Bytes trailing = kp;
  trailing.push_back(0);
  const auto before = t.e.storage().list();
  struct Case {
    std::string name;
    std::string conv;
    Bytes kp;
    std::string member;
    std::optional<std::string> user;
    bool allow_server;
    std::vector<std::string> shown;
    bool want;
  };
  const std::string bob_key = b->member();
  const std::vector<std::string> bob_shown{b->user};
  const std::vector<Case> cases{
      {"bob, named, key stored", "c1", kp, bob_key, b->user, false, bob_shown, true},
      {"another member key", "c1", kp, "device:" + t.a->cert.devicePub, b->user, false, bob_shown, false},
      {"named user with another key", "c1", kp, bob_key, "carol@s1", false, {b->user, "carol@s1"}, false},
      {"named user with no key", "c1", kp, bob_key, "nobody@s1", false, {b->user, "nobody@s1"}, false},
      {"unnamed, one of the people shown", "c1", kp, bob_key, std::nullopt, false, bob_shown, true},
      {"listed by the server, not shown", "c1", kp, bob_key, std::nullopt, false, {"carol@s1"}, false},
      {"listed by the server, nobody shown", "c1", kp, bob_key, b->user, false, {}, false},
      {"unnamed, not one of the people", "c2", kp, bob_key, std::nullopt, false, {"carol@s1"}, false},
      {"server member refused", "c1", server_kp, "server", std::nullopt, false, bob_shown, false},
      {"server member allowed", "c1", server_kp, "server", std::nullopt, true, bob_shown, true},
      {"server package for a device key", "c1", server_kp, bob_key, std::nullopt, true, bob_shown, false},
      {"not a key package", "c1", Bytes(64, 7), bob_key, b->user, true, bob_shown, false},
      {"a byte after it", "c1", trailing, bob_key, b->user, true, bob_shown, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_package_allowed(t.e, c.conv, c.kp, c.member, c.user, c.allow_server, c.shown), c.want) << c.name;
  EXPECT_EQ(t.e.storage().list(), before);  // checked without the engine's storage
}

// Past its founding commit a group takes in only further devices of the
// people in it and the people this device's user asked for; the server's
// people list alone lets nobody in.
TEST(KeyPackages, PastFoundingOnlyFurtherDevicesAndRequestedPeople) {
  Ann t;
  TestPerson bob{"bob"}, carol{"carol"};
  auto b = t.device(bob, "bob");
  auto c = t.device(carol, "carol");
  auto a2 = t.device(t.ann, "ann2");
  ASSERT_TRUE(replace_people(t.e, "c1", {{b->user, b->cert.identityPub}, {c->user, c->cert.identityPub}}));
  ASSERT_TRUE(create_group(t.e, "c1"));
  ASSERT_TRUE(add_members(t.e, "c1", {new_key_packages(*c->engine).value().front()}));
  ASSERT_TRUE(merge_pending_commit(t.e, "c1"));
  const Bytes bob_kp = new_key_packages(*b->engine).value().front();
  const Bytes carol_kp = new_key_packages(*c->engine).value().front();
  const Bytes ann_kp = new_key_packages(*a2->engine).value().front();
  EXPECT_FALSE(key_package_allowed(t.e, "c1", bob_kp, b->member(), b->user, false)) << "listed, not asked for";
  EXPECT_FALSE(key_package_allowed(t.e, "c1", bob_kp, b->member(), std::nullopt, false));
  EXPECT_TRUE(key_package_allowed(t.e, "c1", carol_kp, c->member(), std::nullopt, false)) << "carol is in";
  EXPECT_TRUE(key_package_allowed(t.e, "c1", ann_kp, a2->member(), std::nullopt, false)) << "ann is in";
  EXPECT_FALSE(key_package_allowed(t.e, "c2", carol_kp, c->member(), std::nullopt, false)) << "no group";

  ASSERT_TRUE(request_member_add(t.e, "c1", {b->user}));
  EXPECT_TRUE(key_package_allowed(t.e, "c1", bob_kp, b->member(), b->user, false));
  EXPECT_TRUE(key_package_allowed(t.e, "c1", bob_kp, b->member(), std::nullopt, false));
  EXPECT_FALSE(key_package_allowed(t.e, "c1", bob_kp, b->member(), c->user, false)) << "named as someone else";
  ASSERT_TRUE(withdraw_member_add(t.e, "c1", b->user));
  EXPECT_FALSE(key_package_allowed(t.e, "c1", bob_kp, b->member(), b->user, false));
}

// A commit of another member is refused before it merges when it brings in
// a person its committer cannot have been asked for: the server member adds
// further devices of people in the group, never a new person.
TEST(KeyPackages, CommitAddsByTheirCommitter) {
  Ann t;
  TestPerson bob{"bob"};
  auto b = t.device(bob, "bob");
  auto b2 = t.device(bob, "bob2");
  auto a2 = t.device(t.ann, "ann2");
  auto info = [](const Device& d) {
    const std::string id = member_json(DeviceMember{d.cert});
    return tarnelo::platform::mls::MemberInfo{0, tarnelo::platform::mls::basic_credential(Bytes(id.begin(), id.end())),
                                              decode_key32(d.cert.devicePub).value()};
  };
  const std::string server_id = member_json(ServerMember{"s1"});
  const tarnelo::platform::mls::MemberInfo server{
      0, tarnelo::platform::mls::basic_credential(Bytes(server_id.begin(), server_id.end())), Bytes(32, 1)};
  const std::vector before{info(*t.a), server};
  EXPECT_TRUE(check_commit_adds(before, info(*t.a), {info(*b)})) << "a person's device, on its user's word";
  EXPECT_TRUE(check_commit_adds(before, server, {info(*a2)})) << "another device of ann";
  auto refused = check_commit_adds(before, server, {info(*a2), info(*b)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid: a commit by the server member adds a person who is not in the group");
  EXPECT_TRUE(check_commit_adds({info(*t.a), info(*b)}, server, {info(*b2)}));
  auto forged = info(*b);
  forged.signature_key = Bytes(32, 2);
  EXPECT_FALSE(check_commit_adds(before, info(*t.a), {forged}));
}

TEST(People, OfMessageAnswer) {
  const auto answer = nlohmann::json::parse(
      R"({"people":[{"user":"a@s"},{"identityPub":"k"},{"user":4},"b@s",{"user":"c@s"}]})");
  EXPECT_EQ(people_of_message(answer), (std::vector<std::string>{"a@s", "c@s"}));
  EXPECT_TRUE(people_of_message(nlohmann::json{{"people", "a@s"}}).empty());
  EXPECT_TRUE(people_of_message(nlohmann::json::array()).empty());
  // The sync's reader wants both texts.
  const auto people = people_of_answer(nlohmann::json::parse(
      R"({"people":[{"user":"a@s","identityPub":"k1"},{"user":"b@s"},{"user":"c@s","identityPub":7},{"user":"d@s","identityPub":"k4"}]})"));
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[1].user, "d@s");
  EXPECT_EQ(people[1].identityPub, "k4");
}

}  // namespace
