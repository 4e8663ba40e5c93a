// Hostile records against a live group, one table. Each case puts records
// into the stream; then ann posts a genuine message that bob must read, in
// bounded time, while every genuine message bob read before stays as it was.
// Messages that do not check out become unreadable placeholders; commits that
// are no commit of the group are skipped, and one of the device's epoch that
// does not check out is held in doubt until a genuine commit of that epoch
// comes.
#include "e2e_harness.hpp"
#include "e2e/membership.hpp"

// The stored group state holds the epoch secrets: forgeries below use the
// real framing with them, so only the one thing under test is wrong.
#include "group_state.hpp"

#include "base/log.hpp"
#include <mls/framing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;
namespace mls = tarnelo::platform::mls;

namespace {

mls::GroupState state_of(E2eEngine& e, const std::string& conv) {
  auto v = e.storage().get(mls::group_key(Bytes(conv.begin(), conv.end())));
  if (!v) throw std::runtime_error("no group");
  return mls::decode_or_throw<mls::GroupState>(mls::stored_payload(*v, "state"), "state");
}

// An application message framed and encrypted under this member's leaf with
// the epoch's real keys, but signed by a stranger's key.
Bytes forge_signature(E2eEngine& e, const std::string& conv, const Body& body) {
  auto s = state_of(e, conv);
  mls::FramedContent fc;
  fc.group_id = Bytes(conv.begin(), conv.end());
  fc.epoch = s.ctx.epoch;
  fc.sender = {mls::SenderType::member, load_group(e, conv)->own_leaf()};
  fc.content = body_json(body);
  const auto stranger = mls::Signer::generate();
  auto ac = mls::sign_content(mls::WireFormat::private_message, fc, stranger.priv, s.ctx);
  return mls::encode(mls::MlsMessage{mls::kProtocolVersion, mls::protect_private(ac, s.secret_tree,
                                                                                 s.secrets.sender_data_secret)});
}

// A genuine ciphertext whose encrypted sender data now names another leaf.
Bytes rename_sender(E2eEngine& e, const std::string& conv, const Bytes& genuine, std::uint32_t leaf) {
  auto s = state_of(e, conv);
  auto m = mls::decode_message(genuine);
  auto& pm = std::get<mls::PrivateMessage>(m.body);
  mls::ByteView sample(pm.ciphertext.data(), mls::kNh);
  Bytes key = mls::expand_with_label(s.secrets.sender_data_secret, "key", sample, mls::kNk);
  Bytes nonce = mls::expand_with_label(s.secrets.sender_data_secret, "nonce", sample, mls::kNn);
  mls::Writer aad;
  aad(pm.group_id, pm.epoch);
  aad.u8(std::uint8_t(pm.content_type));
  Bytes sd = mls::crypto::aead_open(key, nonce, aad.out, pm.encrypted_sender_data, "sender data");
  sd[0] = std::uint8_t(leaf >> 24);
  sd[1] = std::uint8_t(leaf >> 16);
  sd[2] = std::uint8_t(leaf >> 8);
  sd[3] = std::uint8_t(leaf);
  pm.encrypted_sender_data = mls::crypto::aead_seal(key, nonce, aad.out, sd);
  return mls::encode(m);
}

// ann, bob and carol in one group; dave only ever goes in and out again to
// move the epoch on.
struct Room : Harness {
  TestPerson ann{"ann"}, bob{"bob"}, carol{"carol"}, dave{"dave"};
  std::unique_ptr<Device> a, b, c, d;
  std::string conv = tarnelo::contracts::Ulid::generate().str();
  bool dave_in = false;

  Room() {
    a = device(ann, "ann");
    b = device(bob, "bob");
    c = device(carol, "carol");
    d = device(dave, "dave");
    for (auto* x : {b.get(), c.get(), d.get()}) x->upload_key_packages();
    msg.set_people(vault, conv, {a->user, b->user, c->user, d->user});
    msg.set_membership(vault, conv, {b->member(), c->member()}, {});
    for (auto* x : {a.get(), b.get(), c.get()})
      if (x->sync(vault, conv).value_or(SyncOutcome::Waiting) != SyncOutcome::Ready)
        throw std::runtime_error(x->name + " is not in the group");
  }
  std::string base() const { return conversation_base(vault, conv); }
  std::size_t count() const { return msg.records(vault, conv).size(); }
  std::uint64_t epoch_of(Device& x) { return load_group(*x.engine, conv)->epoch(); }
  std::size_t members_of(Device& x) { return load_group(*x.engine, conv)->members().size(); }

  // ann commits once: dave in, or out again.
  void next_epoch() {
    const auto before = msg.epoch(vault, conv);
    if (dave_in)
      msg.set_membership(vault, conv, {}, {d->member()});
    else if (request_member_add(*a->engine, conv, {d->user}))  // ann asked for dave
      msg.set_membership(vault, conv, {d->member()}, {});
    dave_in = !dave_in;
    if (a->sync(vault, conv).value_or(SyncOutcome::Waiting) != SyncOutcome::Ready || msg.epoch(vault, conv) != before + 1)
      throw std::runtime_error("ann's commit did not land");
  }
  // A message record as the server writes it for `from`'s device.
  nlohmann::json record(Device& from, const Bytes& data) const {
    return {{"kind", "message"},
            {"id", tarnelo::contracts::Ulid::generate().str()},
            {"sender", from.user},
            {"at", "2025-03-01T09:15:30.000Z"},
            {"senderDeviceKey", from.cert.devicePub},
            {"senderKey", from.cert.identityPub},
            {"data", b64(data)}};
  }
  // Appends a record; answers its id.
  std::string raw(nlohmann::json r) {
    std::string id = r.is_object() ? r.value("id", "") : "";
    msg.append_raw(vault, conv, std::move(r));
    return id;
  }
  std::uint32_t leaf_of(Device& x) {
    for (const auto& m : load_group(*a->engine, conv)->members()) {
      auto who = member_from_credential(m.credential, m.signature_key);
      if (who && member_key(*who) == x.member()) return m.leaf;
    }
    throw std::runtime_error("no leaf");
  }
  // Why bob's group refuses a message; the refusal changes nothing.
  std::string refusal_on_bob(const Bytes& message) {
    auto out = process_group_message(*b->engine, conv, message);
    return out ? "<accepted>" : out.error().display();
  }
  std::string text_on_bob(const std::string& id) {
    auto m = b->message(conv, id);
    if (!m) return "<missing>";
    return m->unreadable ? "<unreadable>" : m->text;
  }
};

Body body(std::string text) { return Body{std::move(text), {}, std::nullopt}; }

TEST(HostileRecords, Table) {
  Room r;
  // Skipped commits are logged; nothing secret is.
  tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value("info"));
  tarnelo::log::install_log_file(r.root);
  std::map<std::string, std::string> genuine;  // id → text, all read by bob
  const std::string first = r.a->post(r.vault, r.conv, "genuine first");
  genuine[first] = "genuine first";
  ASSERT_EQ(r.b->sync(r.vault, r.conv).value(), SyncOutcome::Ready);

  std::map<std::string, std::string> ids;  // what a case wants to look at afterwards
  std::uint64_t epoch_before = 0;
  std::size_t members_before = 0;
  const Bytes good = r.a->encrypt(r.conv, body("x"));
  const std::string stranger = tarnelo::contracts::Ulid::generate().str();  // a user bob never met
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::function<void()> check;
  };
  const std::vector<Case> cases{
      {"truncated data", [&] { r.raw(r.record(*r.a, Bytes(good.begin(), good.begin() + good.size() / 2))); }, {}},
      {"9 MiB data", [&] { r.raw(r.record(*r.a, Bytes(9u << 20, 0x41))); }, {}},
      {"declared length beyond the bytes",
       [&] {
         Bytes d = good;
         d[d.size() - 20] = 0x7F;
         r.raw(r.record(*r.a, d));
       },
       {}},
      {"wrong senderDeviceKey",
       [&] {
         auto rec = r.record(*r.a, r.a->encrypt(r.conv, body("spoof")));
         rec["senderDeviceKey"] = r.b->cert.devicePub;
         ids["spoof"] = r.raw(rec);
       },
       [&] { EXPECT_EQ(r.text_on_bob(ids["spoof"]), "<unreadable>"); }},
      {"carol's device posting as bob",
       [&] {
         ASSERT_TRUE(r.c->sync(r.vault, r.conv, false));
         auto rec = r.record(*r.c, r.c->encrypt(r.conv, body("as bob")));
         rec["sender"] = r.b->user;
         rec["senderKey"] = r.b->cert.identityPub;
         ids["as bob"] = r.raw(rec);
       },
       [&] { EXPECT_EQ(r.text_on_bob(ids["as bob"]), "<unreadable>"); }},
      {"a stranger named around carol's genuine ciphertext",
       [&] {
         ASSERT_TRUE(r.c->sync(r.vault, r.conv, false));
         auto rec = r.record(*r.c, r.c->encrypt(r.conv, body("as a stranger")));
         rec["sender"] = stranger;
         ids["stranger"] = r.raw(rec);
       },
       [&] {
         EXPECT_EQ(r.text_on_bob(ids["stranger"]), "<unreadable>");
         // carol's key is not taken for the stranger's either.
         auto zed = stored_identity_key(*r.b->engine, stranger);
         ASSERT_TRUE(zed);
         EXPECT_FALSE(*zed);
       }},
      {"commits of carol's sent as message and edit records",
       [&] {
         epoch_before = r.epoch_of(*r.b);
         members_before = r.members_of(*r.b);
         // A device of carol's own that the server never hears of.
         auto hidden = r.device(r.carol, "carol-hidden");
         auto kps = new_key_packages(*hidden->engine);
         ASSERT_TRUE(kps);
         ASSERT_TRUE(r.c->sync(r.vault, r.conv, false));
         auto send = [&](const std::string& what, E2eResult<CommitOutput> out, const std::string& kind) {
           ASSERT_TRUE(out) << out.error().display();
           ASSERT_TRUE(discard_pending_commit(*r.c->engine, r.conv));
           auto rec = r.record(*r.c, out->commit);
           rec["kind"] = kind;
           if (kind == "edit") rec["id"] = first;
           ids[what] = r.raw(rec);
         };
         send("adding", add_members(*r.c->engine, r.conv, {(*kps)[0]}), "message");
         send("adding by an edit", add_members(*r.c->engine, r.conv, {(*kps)[1]}), "edit");
         send("removing bob", remove_members(*r.c->engine, r.conv, {r.b->member()}), "message");
         ASSERT_TRUE(save_e2e_snapshot(*r.c->engine));
       },
       [&] {
         EXPECT_EQ(r.epoch_of(*r.b), epoch_before);
         EXPECT_EQ(r.members_of(*r.b), members_before);
         EXPECT_EQ(r.text_on_bob(ids["adding"]), "<unreadable>");
         EXPECT_EQ(r.text_on_bob(ids["removing bob"]), "<unreadable>");
         EXPECT_FALSE(r.b->message(r.conv, first)->editedAt);
       }},
      {"a replayed ciphertext under a new id",
       [&] {
         const Bytes once = r.a->encrypt(r.conv, body("genuine replayed"));
         ids["original"] = r.raw(r.record(*r.a, once));
         ids["replay"] = r.raw(r.record(*r.a, once));
       },
       [&] {
         EXPECT_EQ(r.text_on_bob(ids["original"]), "genuine replayed");
         genuine[ids["original"]] = "genuine replayed";
         EXPECT_EQ(r.text_on_bob(ids["replay"]), "<unreadable>");
       }},
      {"a bad signature",
       [&] {
         const Bytes forged = forge_signature(*r.a->engine, r.conv, body("forged"));
         // It fails where it should, and leaves bob's group as it was.
         EXPECT_NE(r.refusal_on_bob(forged).find("signature does not verify"), std::string::npos);
         ids["forged"] = r.raw(r.record(*r.a, forged));
       },
       [&] { EXPECT_EQ(r.text_on_bob(ids["forged"]), "<unreadable>"); }},
      {"sender data naming another leaf",
       [&] {
         const Bytes real = r.a->encrypt(r.conv, body("misattributed"));
         const Bytes renamed = rename_sender(*r.a->engine, r.conv, real, r.leaf_of(*r.c));
         EXPECT_NE(r.refusal_on_bob(renamed).find("authentication failed"), std::string::npos);
         ids["renamed"] = r.raw(r.record(*r.a, renamed));
       },
       [&] { EXPECT_EQ(r.text_on_bob(ids["renamed"]), "<unreadable>"); }},
      {"an edit of someone else's message",
       [&] {
         ASSERT_TRUE(r.c->sync(r.vault, r.conv, false));
         // Through the server (the record names carol), and forged as ann's.
         auto ct = r.c->encrypt(r.conv, Body{"carol was here", {}, first});
         ASSERT_TRUE(r.c->server->call("PATCH", r.base() + "/" + first,
                                       nlohmann::json{{"ciphertext", b64(ct)}, {"mentions", nlohmann::json::array()}}));
         auto rec = r.record(*r.c, r.c->encrypt(r.conv, Body{"carol as ann", {}, first}));
         rec["kind"] = "edit";
         rec["id"] = first;
         rec["sender"] = r.a->user;
         r.raw(rec);
       },
       [&] {
         EXPECT_FALSE(r.b->message(r.conv, first)->editedAt);
         EXPECT_TRUE(export_message_history(*r.b->engine).value().versions.empty());
       }},
      {"messages from 4 and from 5 epochs back",
       [&] {
         const Bytes old4 = r.a->encrypt(r.conv, body("genuine from 4 epochs back"));
         const Bytes old5 = r.a->encrypt(r.conv, body("from 5 epochs back"));
         for (int i = 0; i < 4; ++i) r.next_epoch();
         ids["old4"] = r.raw(r.record(*r.a, old4));
         r.next_epoch();
         ids["old5"] = r.raw(r.record(*r.a, old5));
       },
       [&] {
         // Four past epochs keep their secrets; the fifth is gone.
         EXPECT_EQ(r.text_on_bob(ids["old4"]), "genuine from 4 epochs back");
         genuine[ids["old4"]] = "genuine from 4 epochs back";
         EXPECT_EQ(r.text_on_bob(ids["old5"]), "<unreadable>");
         EXPECT_EQ(r.epoch_of(*r.b), r.msg.epoch(r.vault, r.conv));
       }},
      {"a message from a future epoch",
       [&] {
         const std::size_t at = r.count();
         r.next_epoch();
         ids["future"] = r.a->post(r.vault, r.conv, "genuine from a future epoch");
         r.msg.swap_records(r.vault, r.conv, at, at + 1);  // the message now comes before its commit
       },
       [&] {
         // Held until its commit is in, then read.
         EXPECT_EQ(r.text_on_bob(ids["future"]), "genuine from a future epoch");
         genuine[ids["future"]] = "genuine from a future epoch";
         EXPECT_EQ(r.epoch_of(*r.b), r.msg.epoch(r.vault, r.conv));
       }},
      {"reordering within 5 generations",
       [&] {
         const std::size_t at = r.count();
         for (int k = 0; k < 6; ++k) {
           const std::string text = "genuine reordered " + std::to_string(k);
           ids["r" + std::to_string(k)] = r.a->post(r.vault, r.conv, text);
         }
         r.msg.swap_records(r.vault, r.conv, at, at + 5);  // 5, 1, 2, 3, 4, 0
       },
       [&] {
         for (int k = 0; k < 6; ++k) {
           const std::string text = "genuine reordered " + std::to_string(k);
           EXPECT_EQ(r.text_on_bob(ids["r" + std::to_string(k)]), text);
           genuine[ids["r" + std::to_string(k)]] = text;
         }
       }},
      {"reordering by 40 generations",
       [&] {
         const std::size_t at = r.count();
         ids["s0"] = r.a->post(r.vault, r.conv, "genuine forty generations behind");
         for (int k = 1; k < 41; ++k) ids["s" + std::to_string(k)] = r.a->post(r.vault, r.conv, "genuine forty " + std::to_string(k));
         r.msg.swap_records(r.vault, r.conv, at, at + 40);
       },
       [&] {
         EXPECT_EQ(r.text_on_bob(ids["s0"]), "genuine forty generations behind");
         genuine[ids["s0"]] = "genuine forty generations behind";
         for (int k = 1; k < 41; ++k) EXPECT_EQ(r.text_on_bob(ids["s" + std::to_string(k)]), "genuine forty " + std::to_string(k));
       }},
      {"a commit with a bad membership tag",
       [&] {
         epoch_before = r.epoch_of(*r.b);
         members_before = r.members_of(*r.b);
         auto out = remove_members(*r.a->engine, r.conv, {r.c->member()});
         ASSERT_TRUE(out) << out.error().display();
         ASSERT_TRUE(discard_pending_commit(*r.a->engine, r.conv));
         ASSERT_TRUE(save_e2e_snapshot(*r.a->engine));
         Bytes bad = out->commit;
         bad.back() ^= 1;
         EXPECT_NE(r.refusal_on_bob(bad).find("membership tag"), std::string::npos);
         r.raw({{"kind", "commit"}, {"data", b64(bad)}});
       },
       [&] {
         EXPECT_EQ(r.epoch_of(*r.b), epoch_before);
         EXPECT_EQ(r.members_of(*r.b), members_before);
       }},
      {"the same record twice",
       [&] {
         const std::size_t at = r.count();
         r.next_epoch();
         ids["once"] = r.a->post(r.vault, r.conv, "genuine once");
         r.msg.duplicate_record(r.vault, r.conv, at);      // the commit
         r.msg.duplicate_record(r.vault, r.conv, at + 1);  // the message
       },
       [&] {
         EXPECT_EQ(r.text_on_bob(ids["once"]), "genuine once");
         genuine[ids["once"]] = "genuine once";
         EXPECT_EQ(r.epoch_of(*r.b), r.msg.epoch(r.vault, r.conv));
       }},
      {"non-object and unknown kinds",
       [&] {
         r.raw(nlohmann::json::array({1, 2}));
         r.raw(nlohmann::json{{"kind", "Message"}, {"id", "zz"}});
         r.raw(nlohmann::json{{"kind", "bogus"}});
       },
       [&] { EXPECT_FALSE(r.b->message(r.conv, "zz")); }},
      {"a commit that is garbage", [&] { r.raw(nlohmann::json{{"kind", "commit"}, {"data", b64(Bytes(40, 1))}}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const std::string id = r.a->post(r.vault, r.conv, "genuine after " + c.name);
    genuine[id] = "genuine after " + c.name;
    const auto t0 = std::chrono::steady_clock::now();
    auto s = r.b->sync(r.vault, r.conv);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, SyncOutcome::Ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    if (c.check) c.check();
    for (const auto& [gid, text] : genuine) EXPECT_EQ(r.text_on_bob(gid), text);
  }
  // Nothing hostile became readable.
  const auto read = export_message_history(*r.b->engine).value();
  for (const auto& m : read.messages) {
    if (!m.notice) {
      EXPECT_EQ(m.text.rfind("genuine", 0), 0u) << m.text;
    }
  }

  tarnelo::log::remove_log_file();
  std::ifstream in(r.root / "logs" / "tarnelo.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t skipped = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() ||
        (j["fields"]["message"] != "commit record skipped" && j["fields"]["message"] != "commit record held in doubt"))
      continue;
    ++skipped;
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["target"], "tarnelo_lib::mls");
    EXPECT_EQ(j["fields"]["conversation"], r.conv);
    EXPECT_FALSE(j["fields"]["seq"].get<std::string>().empty());
    EXPECT_FALSE(j["fields"]["error"].get<std::string>().empty());
  }
  EXPECT_GE(skipped, 2u);  // the bad membership tag (held in doubt) and the garbage, on bob at least
  for (const auto& [gid, text] : genuine) EXPECT_EQ(log.find(text), std::string::npos) << text;
  EXPECT_EQ(log.find("forged"), std::string::npos);

  // A page that never advances ends the run with an error, in bounded time.
  r.msg.stall_stream(true);
  auto stuck = r.b->sync(r.vault, r.conv);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, E2eKind::Invalid);
  EXPECT_NE(stuck.error().text.find("the record stream did not move past"), std::string::npos);
}

}  // namespace
