// Who is in a conversation's group against whom its user has been shown,
// against the fake server with a hostile server's moves made by hand: a
// group a stranger founded, a founder offered the server's own list, a ghost
// of a group a device was taken out of, commits reordered or damaged, the
// server's deletes and cut-offs aimed at the device's own notices, a device
// that started over, and the smaller doors (a removed member's late message,
// a member turned into someone else, the server member where records are
// not kept).
#include "e2e_harness.hpp"

#include "e2e/membership.hpp"
#include "e2e/roster.hpp"

// A member's commit that renews its leaf under another certificate is made
// by changing its own leaf in its stored group state.
#include "group_state.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;
namespace mls = tarnelo::platform::mls;

namespace {

struct People : Harness {
  TestPerson ann{"ann"}, bob{"bob"}, carol{"carol"}, dave{"dave"}, mallory{"mallory"};
  std::unique_ptr<Device> a1, a2, b, c, m;

  People() {
    a1 = device(ann, "ann1");
    a2 = device(ann, "ann2");
    b = device(bob, "bob");
    c = device(carol, "carol");
    m = device(mallory, "mallory");
    for (auto* d : {a1.get(), a2.get(), b.get(), c.get(), m.get()}) d->upload_key_packages();
  }
  // A room set up by hand: its people, and ann's first device founds its
  // group with the others' devices.
  std::string room(const std::vector<Device*>& in) {
    const std::string conv = tarnelo::contracts::Ulid::generate().str();
    std::vector<std::string> users{a1->user}, add;
    for (auto* d : in) {
      if (std::find(users.begin(), users.end(), d->user) == users.end()) users.push_back(d->user);
      add.push_back(d->member());
    }
    msg.set_people(vault, conv, users);
    msg.set_membership(vault, conv, add, {});
    for (const auto& u : users) EXPECT_TRUE(request_member_add(*a1->engine, conv, {u}));
    return conv;
  }
  // A direct conversation of ann's with bob that ann's first device asks
  // the server for; nobody has its group yet, and the server lists the
  // devices of both (its own list knows only enrolled devices).
  std::string direct() {
    auto answer = a1->server->call("POST", "/vaults/" + vault + "/messages/direct",
                                   nlohmann::json{{"user", name_at_server(bob)}});
    if (!answer) throw std::runtime_error(answer.error().display());
    const std::string conv = (*answer)["id"].get<std::string>();
    msg.set_membership(vault, conv, {a1->member(), a2->member(), b->member()}, {});
    return conv;
  }
  std::string name_at_server(const TestPerson& p) const { return p.username + "@" + api.server_id(); }
  std::string base(const std::string& conv) const { return conversation_base(vault, conv); }
  // Whether the group state the server answers `asker` lists `d` in `add`.
  bool listed_to_add(Device& asker, const std::string& conv, const Device& d) {
    auto state = asker.server->call("GET", base(conv) + "/mls", std::nullopt);
    if (!state) throw std::runtime_error(state.error().display());
    const auto& add = (*state)["add"];
    return std::find(add.begin(), add.end(), d.member()) != add.end();
  }
  E2eResult<SyncOutcome> sync(Device& d, const std::string& conv, SyncDetail* detail = nullptr) {
    return sync_conversation_records(*d.engine, *d.server, vault, conv, true, detail);
  }
  // The identities of the group as a device holds it.
  std::set<std::string> roster(Device& d, const std::string& conv) {
    std::set<std::string> out;
    auto r = group_roster(*d.engine, conv);
    if (!r) return {"<" + r.error().display() + ">"};
    for (const auto& e : *r) out.insert(e.identityPub);
    return out;
  }
  // The device's own notices of one kind, as JSON.
  std::vector<nlohmann::json> own_notices(Device& d, const std::string& conv, const std::string& kind) {
    std::vector<nlohmann::json> out;
    auto st = d.engine->db().cached(
        "SELECT m.notice FROM e2e_messages m JOIN e2e_own_notices o ON o.account = m.account AND "
        "o.conversation = m.conversation AND o.id = m.id WHERE m.conversation = ?1 AND m.deleted = 0 ORDER BY m.id");
    (*st)->bind(1, conv);
    while (*(*st)->step()) {
      auto n = nlohmann::json::parse((*st)->text(0));
      if (n.value("kind", "") == kind) out.push_back(n);
    }
    (*st)->reset();
    return out;
  }
  std::string text_of(Device& d, const std::string& conv, const std::string& id) {
    auto row = d.message(conv, id);
    if (!row) return "<missing>";
    return row->unreadable ? "<unreadable>" : row->text;
  }
  std::size_t index_of_last(const std::string& conv, const std::string& kind) {
    const auto rs = msg.records(vault, conv);
    for (std::size_t i = rs.size(); i-- > 0;)
      if (rs[i].value("kind", "") == kind) return i;
    throw std::runtime_error("no " + kind + " record");
  }
};

// mallory, through ann's session, founds the conversation's group and
// brings in ann's and bob's devices, as a hostile server lets her.
// Answers the key packages it used.
std::vector<Bytes> found_as(Device& founder, MlsServer& through, const std::string& base, const std::string& conv,
                            const std::vector<Device*>& in) {
  std::vector<Bytes> packages;
  [&] {
  auto made = create_group(*founder.engine, conv);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(through.call("POST", base + "/mls",
                           nlohmann::json{{"kind", "create"}, {"groupInfo", b64(made->groupInfo)},
                                          {"ratchetTree", b64(made->ratchetTree)}}));
  nlohmann::json members = nlohmann::json::array();
  for (auto* d : in) members.push_back(d->member());
  auto kps = through.call("POST", base + "/mls/key-packages", nlohmann::json{{"members", members}});
  ASSERT_TRUE(kps) << kps.error().display();
  for (const auto& e : (*kps)["keyPackages"]) packages.push_back(*decode_base64url(e["keyPackage"].get<std::string>()));
  ASSERT_EQ(packages.size(), in.size());
  auto out = add_members(*founder.engine, conv, packages);
  ASSERT_TRUE(out) << out.error().display();
  auto taken = post_group_commit(*founder.engine, through, base, conv, *out);
  ASSERT_TRUE(taken && *taken);
  }();
  return packages;
}

TEST(Roster, AGroupAStrangerFoundedIsNotJoinedAndSaysSo) {
  for (const bool is_direct : {false, true}) {
    SCOPED_TRACE(is_direct ? "direct conversation" : "room");
    People w;
    const std::string conv = is_direct ? w.direct() : w.room({w.b.get()});
    const auto used = found_as(*w.m, *w.a1->server, w.base(conv), conv, {w.a1.get(), w.b.get()});
    ASSERT_EQ(used.size(), 2u);
    for (Device* d : {w.a1.get(), w.b.get()}) {
      SyncDetail detail;
      auto r = w.sync(*d, conv, &detail);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, SyncOutcome::Waiting) << d->name;
      EXPECT_EQ(detail.not_joined, std::optional<std::string>(kStrangerRefusal)) << d->name;
      auto refused = w.own_notices(*d, conv, "refused");
      ASSERT_EQ(refused.size(), 1u) << d->name;
      EXPECT_EQ(refused[0]["users"], nlohmann::json::array({"a device named \"mallory\""}));
      EXPECT_EQ(refused[0]["reason"], "stranger");
      EXPECT_EQ(load_group(*d->engine, conv).error().kind, E2eKind::NotMember);
    }
    // Asked again, the same Welcome is told once.
    ASSERT_TRUE(w.sync(*w.a1, conv));
    EXPECT_EQ(w.own_notices(*w.a1, conv, "refused").size(), 1u);
    // The key package the ghost used stays ann's: a Welcome of bob's own on
    // it, once the server hands it over, is joined.
    ASSERT_TRUE(create_group(*w.b->engine, conv));
    auto theirs = add_members(*w.b->engine, conv, {used[0]});
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(merge_pending_commit(*w.b->engine, conv));
    w.msg.set_welcome(w.vault, conv, w.a1->cert.devicePub, b64(*theirs->welcome));
    SyncDetail later;
    EXPECT_EQ(w.sync(*w.a1, conv, &later).value(), SyncOutcome::Ready);
    EXPECT_FALSE(later.not_joined);
    EXPECT_EQ(w.roster(*w.a1, conv), (std::set<std::string>{w.a1->cert.identityPub, w.b->cert.identityPub}));
    EXPECT_EQ(w.own_notices(*w.a1, conv, "present").size(), 1u) << "bob was in the group";
  }
}

TEST(Roster, AFounderBringsInOnlyThePeopleTheConversationShows) {
  for (const bool is_direct : {false, true}) {
    SCOPED_TRACE(is_direct ? "direct conversation" : "room");
    People w;
    std::string conv, mallory_user;
    if (is_direct) {
      conv = w.direct();
      mallory_user = w.name_at_server(w.mallory);
    } else {
      conv = tarnelo::contracts::Ulid::generate().str();
      w.msg.set_people(w.vault, conv, {w.a1->user, w.b->user});
      w.msg.set_membership(w.vault, conv, {w.a1->member(), w.a2->member()}, {});
      mallory_user = w.m->user;
    }
    // The server puts mallory into the group state it gives bob's device,
    // and no list the user reads names her.
    RewritingServer hostile(*w.b->server, [&](std::string_view method, const std::string& path, nlohmann::json& a) {
      if (method == "GET" && path.ends_with("/mls")) {
        a["people"].push_back({{"user", mallory_user}, {"identityPub", w.m->cert.identityPub}});
        a["add"].push_back(w.m->member());
      }
    });
    ASSERT_EQ(sync_conversation_records(*w.b->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.roster(*w.b, conv), (std::set<std::string>{w.b->cert.identityPub, w.a1->cert.identityPub}));
    if (!is_direct) {
      EXPECT_EQ(w.sync(*w.m, conv).value(), SyncOutcome::Waiting) << "no Welcome for mallory";
    }
    EXPECT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  }
}

// carol is taken out of the room; later the server hands her device the
// Welcome of a ghost mallory made under the same id, many epochs on. Her
// device stays out, and so does one that started over from an empty state.
TEST(Roster, ARemovedDeviceAndOneThatStartedOverRefuseAGhostOfTheirGroup) {
  for (const bool started_over : {false, true}) {
    SCOPED_TRACE(started_over ? "started over" : "removed");
    People w;
    const std::string conv = w.room({w.a2.get(), w.b.get(), w.c.get()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    for (Device* d : {w.a2.get(), w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*d, conv).value(), SyncOutcome::Ready);
    w.msg.set_membership(w.vault, conv, {}, {w.c->member()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    ASSERT_EQ(w.sync(*w.c, conv).value(), SyncOutcome::Removed);
    if (started_over) {
      w.c->key[0] ^= 1;  // the state key lost: the saved state is set aside
      w.c->reopen();
      w.c->upload_key_packages();
    }
    // The ghost: mallory's own group under the conversation's id, moved on
    // past carol's removal, then carol's newest key package brought in.
    auto made = create_group(*w.m->engine, conv);
    ASSERT_TRUE(made);
    auto spare = w.device(w.mallory, "mallory2");
    for (int i = 0; i < 3; ++i) {
      auto in = add_members(*w.m->engine, conv, {new_key_packages(*spare->engine).value().front()});
      ASSERT_TRUE(in && merge_pending_commit(*w.m->engine, conv));
      auto out = remove_members(*w.m->engine, conv, {spare->member()});
      ASSERT_TRUE(out && merge_pending_commit(*w.m->engine, conv));
    }
    auto kps = w.m->server->call("POST", w.base(conv) + "/mls/key-packages", nlohmann::json{{"members", {w.c->member()}}});
    ASSERT_TRUE(kps);
    auto ghost = add_members(*w.m->engine, conv, {*decode_base64url((*kps)["keyPackages"][0]["keyPackage"].get<std::string>())});
    ASSERT_TRUE(ghost && ghost->welcome);
    ASSERT_GT(load_group(*w.m->engine, conv)->epoch(), load_group(*w.a1->engine, conv)->epoch());
    w.msg.set_welcome(w.vault, conv, w.c->cert.devicePub, b64(*ghost->welcome));
    SyncDetail detail;
    EXPECT_EQ(w.sync(*w.c, conv, &detail).value(), started_over ? SyncOutcome::Waiting : SyncOutcome::Removed);
    EXPECT_EQ(detail.not_joined, std::optional<std::string>(kStrangerRefusal));
    EXPECT_FALSE(load_group(*w.c->engine, conv));
    EXPECT_EQ(w.own_notices(*w.c, conv, "refused").size(), 1u);
  }
}

// ann takes carol out and brings dave in; the server hands bob the second
// commit before the first. bob's device holds it, takes both in order and
// reads what ann posts after them.
TEST(Roster, ACommitDeliveredBeforeTheOneBeforeItIsHeldAndTakenInOrder) {
  People w;
  auto d = w.device(w.dave, "dave");
  d->upload_key_packages();
  const std::string conv = w.room({w.b.get(), w.c.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, conv, {}, {w.c->member()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  ASSERT_TRUE(request_member_add(*w.a1->engine, conv, {d->user}));
  w.msg.set_people(w.vault, conv, {w.a1->user, w.b->user, d->user});
  w.msg.set_membership(w.vault, conv, {d->member()}, {});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  const std::string one = w.a1->post(w.vault, conv, "one"), two = w.a1->post(w.vault, conv, "two");
  const std::size_t second = w.index_of_last(conv, "commit");
  w.msg.swap_records(w.vault, conv, second - 1, second);
  ASSERT_EQ(w.msg.records(w.vault, conv)[second - 1].value("kind", ""), "commit");
  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(load_group(*w.b->engine, conv)->epoch(), w.msg.epoch(w.vault, conv));
  EXPECT_EQ(w.text_of(*w.b, conv, one), "one");
  EXPECT_EQ(w.text_of(*w.b, conv, two), "two");
  EXPECT_EQ(w.roster(*w.b, conv), (std::set<std::string>{w.a1->cert.identityPub, w.b->cert.identityPub, d->cert.identityPub}));
}

// One bit of ann's last commit flipped on its way to bob, in its body, in
// the group id it names, or in the epoch it names (so that it reads as a
// commit far ahead, one ahead, or one gone by), with a message after it or
// as the last record of the stream: his device cannot follow the group past
// it, says so and publishes fresh key packages; ann's device puts one of
// them in place of his stale leaf, and he reads on.
TEST(Roster, ADamagedCommitLeavesTheDeviceBehindUntilAMemberReplacesItsLeaf) {
  struct Case {
    const char* name;
    bool one_more_commit;  // the damaged commit is then of an even epoch
    std::size_t (*at)(std::size_t size, std::size_t epoch_at);
    bool last = false;  // nothing is posted after the commit
  };
  const Case cases[] = {
      {"its body", false, [](std::size_t size, std::size_t) { return size / 2; }},
      {"its group id", false, [](std::size_t, std::size_t epoch_at) { return epoch_at - 1; }},
      {"its epoch, far ahead", false, [](std::size_t, std::size_t epoch_at) { return epoch_at; }},
      {"its epoch, one ahead", true, [](std::size_t, std::size_t epoch_at) { return epoch_at + 7; }},
      {"its epoch, one gone by", false, [](std::size_t, std::size_t epoch_at) { return epoch_at + 7; }},
      {"its body, the last record", false, [](std::size_t size, std::size_t) { return size / 2; }, true},
      {"its group id, the last record", false, [](std::size_t, std::size_t epoch_at) { return epoch_at - 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    People w;
    const std::string conv = w.room({w.a2.get(), w.b.get(), w.c.get()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    for (Device* x : {w.a2.get(), w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
    const std::string before = w.a1->post(w.vault, conv, "before");
    ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
    if (c.one_more_commit) {
      w.msg.set_membership(w.vault, conv, {}, {w.a2->member()});
      ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
      ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
    }
    const auto epoch_before = load_group(*w.b->engine, conv)->epoch();
    w.msg.set_membership(w.vault, conv, {}, {w.c->member()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    const std::string after = c.last ? std::string() : w.a1->post(w.vault, conv, "after the damaged commit");
    const std::size_t commit = w.index_of_last(conv, "commit");
    const auto data = *decode_base64url(w.msg.records(w.vault, conv)[commit]["data"].get<std::string>());
    // The framing names the group, then the epoch as eight bytes, high first.
    const auto gid = std::search(data.begin(), data.end(), conv.begin(), conv.end());
    ASSERT_NE(gid, data.end());
    const std::size_t epoch_at = std::size_t(gid - data.begin()) + conv.size();
    ASSERT_EQ(std::uint64_t(data[epoch_at + 7]), epoch_before & 0xff);
    ASSERT_EQ(epoch_before % 2, c.one_more_commit ? 0u : 1u) << "the flipped lowest bit names the epoch after or before";
    ASSERT_TRUE(w.msg.flip_bit(w.vault, conv, commit, c.at(data.size(), epoch_at)));

    const std::size_t stock = w.msg.key_package_stock(w.b->cert.devicePub);
    ASSERT_FALSE(w.listed_to_add(*w.a1, conv, *w.b));
    EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Waiting) << "not ready while it cannot follow";
    EXPECT_EQ(w.own_notices(*w.b, conv, "behind").size(), 1u);
    EXPECT_EQ(w.msg.key_package_stock(w.b->cert.devicePub), stock + 20) << "fresh key packages published";
    EXPECT_TRUE(w.listed_to_add(*w.a1, conv, *w.b)) << "the server lists it again";
    EXPECT_EQ(w.text_of(*w.b, conv, before), "before") << "what it read stays";
    EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Waiting);
    EXPECT_EQ(w.msg.key_package_stock(w.b->cert.devicePub), stock + 20) << "published once";

    const auto epoch = w.msg.epoch(w.vault, conv);
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.msg.epoch(w.vault, conv), epoch + 1) << "bob's leaf replaced";
    EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
    const std::string back = w.a1->post(w.vault, conv, "welcome back");
    ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.text_of(*w.b, conv, back), "welcome back");
    if (!c.last) {
      EXPECT_EQ(w.text_of(*w.b, conv, after), "<unreadable>");
    }
    const std::string reply = w.b->post(w.vault, conv, "back");
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.text_of(*w.a1, conv, reply), "back");
    std::set<std::string> expected{w.a1->cert.identityPub, w.b->cert.identityPub};
    EXPECT_EQ(w.roster(*w.a1, conv), expected);
  }
}

// One bit of a message of ann's flipped on its way to bob, so that it names
// the epoch after the group's: only that message is lost to him. A message
// proves nothing of the group's epochs until it opens, so his device reads
// on, ready, with no "behind" notice; the damaged message is given up once
// that epoch comes and it still does not open.
TEST(Roster, AMessageDamagedInItsEpochIsLostAloneAndTheDeviceReadsOn) {
  People w;
  const std::string conv = w.room({w.a2.get(), w.b.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.a2.get(), w.b.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, conv, {}, {w.a2->member()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  const auto epoch = load_group(*w.b->engine, conv)->epoch();
  ASSERT_EQ(epoch % 2, 0u) << "the flipped lowest bit names the epoch after";
  for (const bool last : {true, false}) {
    SCOPED_TRACE(last ? "the last record" : "a message after it");
    const std::string damaged = w.a1->post(w.vault, conv, "damaged");
    const std::size_t at = w.index_of_last(conv, "message");
    const std::string after = last ? std::string() : w.a1->post(w.vault, conv, "after it");
    const auto data = *decode_base64url(w.msg.records(w.vault, conv)[at]["data"].get<std::string>());
    const auto gid = std::search(data.begin(), data.end(), conv.begin(), conv.end());
    ASSERT_NE(gid, data.end());
    const std::size_t epoch_at = std::size_t(gid - data.begin()) + conv.size();
    ASSERT_EQ(std::uint64_t(data[epoch_at + 7]), epoch & 0xff);
    ASSERT_TRUE(w.msg.flip_bit(w.vault, conv, at, epoch_at + 7));

    const std::size_t stock = w.msg.key_package_stock(w.b->cert.devicePub);
    EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
    EXPECT_TRUE(w.own_notices(*w.b, conv, "behind").empty());
    EXPECT_EQ(w.msg.key_package_stock(w.b->cert.devicePub), stock) << "no fresh key packages";
    EXPECT_EQ(load_group(*w.b->engine, conv)->epoch(), epoch);
    EXPECT_EQ(w.text_of(*w.b, conv, damaged), "<unreadable>");
    if (!last) {
      EXPECT_EQ(w.text_of(*w.b, conv, after), "after it");
    }
    const std::string reply = w.b->post(w.vault, conv, "still here");
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.text_of(*w.a1, conv, reply), "still here");
  }
  // The epoch the damaged messages name comes: they still do not open, and
  // nothing of them stays held.
  w.msg.set_membership(w.vault, conv, {w.a2->member()}, {});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  const std::string next = w.a1->post(w.vault, conv, "next epoch");
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(load_group(*w.b->engine, conv)->epoch(), epoch + 1);
  EXPECT_EQ(w.text_of(*w.b, conv, next), "next epoch");
  EXPECT_TRUE(w.own_notices(*w.b, conv, "behind").empty());
  EXPECT_EQ(w.b->engine->db().query_int("SELECT COUNT(*) FROM e2e_held").value().value_or(-1), 0);
}

// ann's device makes eighteen commits (her tablet taken out and brought
// back nine times) and posts; the server hands bob the last commit before
// the first of them, seventeen epochs early. His device holds it until the
// others are in, takes it in order and reads on.
TEST(Roster, ACommitDeliveredSeventeenEpochsEarlyIsHeldAndTakenInOrder) {
  People w;
  const std::string conv = w.room({w.a2.get(), w.b.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.a2.get(), w.b.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  const std::size_t first = w.msg.records(w.vault, conv).size();
  for (int i = 0; i < 9; ++i) {
    w.msg.set_membership(w.vault, conv, {}, {w.a2->member()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    w.msg.set_membership(w.vault, conv, {w.a2->member()}, {});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  }
  const std::string late = w.a1->post(w.vault, conv, "after eighteen commits");
  const std::size_t last = w.index_of_last(conv, "commit");
  std::size_t commits = 0;
  for (std::size_t i = first; i <= last; ++i) commits += w.msg.records(w.vault, conv)[i].value("kind", "") == "commit";
  ASSERT_EQ(commits, 18u);
  const auto moved = w.msg.records(w.vault, conv)[last]["data"];
  for (std::size_t i = last; i > first; --i) w.msg.swap_records(w.vault, conv, i - 1, i);
  ASSERT_EQ(w.msg.records(w.vault, conv)[first]["data"], moved);

  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(load_group(*w.b->engine, conv)->epoch(), w.msg.epoch(w.vault, conv));
  EXPECT_EQ(w.text_of(*w.b, conv, late), "after eighteen commits");
  EXPECT_TRUE(w.own_notices(*w.b, conv, "behind").empty());
  EXPECT_EQ(w.b->engine->db().query_int("SELECT COUNT(*) FROM e2e_held").value().value_or(-1), 0);
}

// bob's device is in a room with ann's two devices. The server lists it to
// be added again and hands ann's desk, as bob's key package, the one his
// leaf came from: nobody commits, and bob reads on. Once bob's device has
// started over and published new key packages, ann's desk puts one of them
// in place of his stale leaf, and both of ann's devices say so.
TEST(Roster, ALeafIsReplacedOnlyForADeviceThatStartedOverAndTheConversationSaysSo) {
  People w;
  nlohmann::json joined_with;  // the key package bob's leaf came from
  RewritingServer hostile(*w.a1->server, [&](std::string_view m, const std::string& path, nlohmann::json& a) {
    if (m != "POST" || !path.ends_with("/mls/key-packages") || !a.is_object() || !a["keyPackages"].is_array()) return;
    for (auto& kp : a["keyPackages"])
      if (kp.value("member", "") == w.b->member()) {
        if (joined_with.is_null())
          joined_with = kp["keyPackage"];
        else
          kp["keyPackage"] = joined_with;
      }
  });
  const std::string conv = w.room({w.a2.get(), w.b.get()});
  ASSERT_EQ(sync_conversation_records(*w.a1->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
  ASSERT_FALSE(joined_with.is_null());
  for (Device* x : {w.a2.get(), w.b.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);

  const auto epoch = w.msg.epoch(w.vault, conv);
  w.msg.set_membership(w.vault, conv, {w.b->member()}, {});
  ASSERT_EQ(sync_conversation_records(*w.a1->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, conv), epoch) << "bob's leaf put back from the key package it came from";
  EXPECT_TRUE(w.own_notices(*w.a1, conv, "replaced").empty());
  w.msg.set_membership(w.vault, conv, {}, {});
  const std::string still = w.a1->post(w.vault, conv, "still here?");
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.text_of(*w.b, conv, still), "still here?");

  w.b->key[0] ^= 1;  // the state key lost: the saved state is set aside
  w.b->reopen();
  w.b->upload_key_packages();
  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Waiting);
  ASSERT_TRUE(w.listed_to_add(*w.a1, conv, *w.b));
  ASSERT_EQ(sync_conversation_records(*w.a1->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, conv), epoch) << "nor from it once the device started over";
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, conv), epoch + 1) << "bob's leaf replaced from a new key package";
  ASSERT_EQ(w.sync(*w.a2, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.a1.get(), w.a2.get()}) {
    SCOPED_TRACE(x->name);
    const auto told = w.own_notices(*x, conv, "replaced");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["users"], nlohmann::json::array({w.b->user}));
    EXPECT_EQ(told[0]["by"], w.a1->user);
    EXPECT_EQ(told[0]["identityPub"], w.b->cert.identityPub);
    EXPECT_EQ(told[0]["device"], w.b->cert.name);
  }
  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  const std::string back = w.a2->post(w.vault, conv, "back?");
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.text_of(*w.b, conv, back), "back?");
}

// The server deletes the device's own notices by id and cuts the history
// off after them: they stay, and the server's own rows go as asked.
TEST(Roster, TheDevicesOwnNoticesOutliveTheServersDeletesAndCutOffs) {
  People w;
  const std::string conv = w.room({w.b.get(), w.c.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  const std::string old = w.a1->post(w.vault, conv, "old");
  w.msg.set_membership(w.vault, conv, {}, {w.c->member()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  std::vector<std::string> ids;
  auto st = w.b->engine->db().cached("SELECT id FROM e2e_own_notices WHERE conversation = ?1");
  (*st)->bind(1, conv);
  while (*(*st)->step()) ids.push_back((*st)->text(0));
  (*st)->reset();
  ASSERT_EQ(ids.size(), 3u) << "ann and carol were in the group; ann removed carol";
  for (const auto& id : ids) w.msg.append_raw(w.vault, conv, {{"kind", "delete"}, {"id", id}});
  w.msg.set_since(w.vault, conv, *std::max_element(ids.begin(), ids.end()));
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.own_notices(*w.b, conv, "present").size(), 2u);
  EXPECT_EQ(w.own_notices(*w.b, conv, "removed").size(), 1u);
  EXPECT_EQ(w.text_of(*w.b, conv, old), "<missing>") << "the cut-off took the server's rows";
}

// bob's device starts over in a direct conversation with ann (its state key
// lost). Without anyone doing anything, ann's device puts his new key
// package in place of his stale leaf, and both read each other again.
TEST(Roster, ADeviceThatStartedOverGetsBackIntoADirectConversation) {
  People w;
  const std::string conv = w.direct();
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.sync(*w.a2, conv).value(), SyncOutcome::Ready);
  const std::string hi = w.a1->post(w.vault, conv, "hi");
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.text_of(*w.b, conv, hi), "hi");

  w.b->key[0] ^= 1;
  w.b->reopen();
  w.b->upload_key_packages();
  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Waiting);
  EXPECT_TRUE(w.listed_to_add(*w.a2, conv, *w.b)) << "its new key packages list it again";
  ASSERT_EQ(w.sync(*w.a2, conv).value(), SyncOutcome::Ready) << "ann's tablet replaces bob's leaf";
  EXPECT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  const std::string again = w.a1->post(w.vault, conv, "are you back?");
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.text_of(*w.b, conv, again), "are you back?");
  const std::string reply = w.b->post(w.vault, conv, "I am");
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.text_of(*w.a1, conv, reply), "I am");
}

// carol writes, then ann takes her out; the server hands bob her message
// after the commit. It does not read as hers in the group without her.
TEST(Roster, AMessageOfARemovedMemberHandedOverAfterHerRemovalIsUnreadable) {
  People w;
  const std::string conv = w.room({w.b.get(), w.c.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  const std::string late = w.c->post(w.vault, conv, "before they removed me");
  w.msg.set_membership(w.vault, conv, {}, {w.c->member()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  const std::size_t commit = w.index_of_last(conv, "commit");
  w.msg.swap_records(w.vault, conv, commit - 1, commit);
  ASSERT_EQ(w.sync(*w.b, conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.text_of(*w.b, conv, late), "<unreadable>");
}

// carol's device holds a certificate of mallory's for its own device key and
// commits with it in its leaf: every other device refuses to take her for
// mallory, and holds the commit in doubt.
TEST(Roster, ACommitThatMakesAMemberSomeoneElseIsRefused) {
  People w;
  const std::string conv = w.room({w.b.get(), w.c.get()});
  ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
  for (Device* x : {w.b.get(), w.c.get()}) ASSERT_EQ(w.sync(*x, conv).value(), SyncOutcome::Ready);
  const std::string group(conv);
  {
    const DeviceCert other = make_cert(w.mallory.identity, w.c->device, "carol");
    const std::string id = member_json(DeviceMember{other});
    auto& storage = w.c->engine->storage();
    auto stored = storage.get(mls::group_key(Bytes(group.begin(), group.end())));
    ASSERT_TRUE(stored);
    auto state = mls::decode_or_throw<mls::GroupState>(mls::stored_payload(*stored, "state"), "state");
    mls::LeafNode own = *state.tree.leaf(state.priv.own_leaf);
    own.credential = mls::basic_credential(Bytes(id.begin(), id.end()));
    state.tree.set_leaf(state.priv.own_leaf, own);
    mls::Writer out;
    out.u8(mls::kStorageFormat);
    out.put(state);
    storage.put(mls::group_key(Bytes(group.begin(), group.end())), std::move(out.out));
  }
  auto commit = remove_members(*w.c->engine, conv, {w.b->member()});
  ASSERT_TRUE(commit) << commit.error().display();
  auto refused = process_group_message(*w.a1->engine, conv, commit->commit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2eError::invalid("a commit makes a member of the group someone else"));
  EXPECT_EQ(w.roster(*w.a1, conv),
            (std::set<std::string>{w.a1->cert.identityPub, w.b->cert.identityPub, w.c->cert.identityPub}));
}

// The server member's key package comes in only where the conversation's
// list says the server keeps a readable copy, whatever the group state says.
TEST(Roster, TheServerMemberComesInOnlyWhereTheListShowsRecordsKept) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "records shown" : "records not shown");
    People w;
    const std::string conv = w.room({w.b.get()});
    ASSERT_EQ(w.sync(*w.a1, conv).value(), SyncOutcome::Ready);
    StateKey key{};
    auto srv = open_e2e_engine(w.root / "server.db", key, "acct", KeyPair::make().seed, ServerMember{"home"}).value();
    const std::string server_kp = b64(new_key_packages(*srv).value().front());
    RewritingServer hostile(*w.a1->server, [&](std::string_view method, const std::string& path, nlohmann::json& a) {
      if (method == "GET" && path.ends_with("/mls")) {
        a["records"] = true;
        a["add"] = nlohmann::json::array({"server"});
      }
      if (method == "POST" && path.ends_with("/mls/key-packages"))
        a["keyPackages"] = nlohmann::json::array({{{"member", "server"}, {"keyPackage", server_kp}}});
      if (method == "GET" && path.ends_with("/messages/conversations"))
        for (auto& c : a) c["records"] = listed;
    });
    ASSERT_EQ(sync_conversation_records(*w.a1->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
    EXPECT_EQ(w.roster(*w.a1, conv).contains("server"), listed);
  }
}

}  // namespace
