// The engine end to end against the fake server: four devices, a group per
// conversation, races, hostile records and crash points.
#include "e2e_harness.hpp"

#include "e2e/membership.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;

namespace {

struct World : Harness {
  TestPerson ann{"ann"}, bob{"bob"}, carol{"carol"};
  std::unique_ptr<Device> a1, a2, b, c;
  std::string conv = tarnelo::contracts::Ulid::generate().str();

  World() {
    a1 = device(ann, "ann1");
    a2 = device(ann, "ann2");
    b = device(bob, "bob");
    c = device(carol, "carol");
    for (auto* d : {a2.get(), b.get(), c.get()}) d->upload_key_packages();
    msg.set_people(vault, conv, {a1->user, b->user, c->user});
  }
  // ann creates the group and adds the others; they join.
  void start() {
    msg.set_membership(vault, conv, {a2->member(), b->member(), c->member()}, {});
    ASSERT_EQ(a1->sync(vault, conv).value(), SyncOutcome::Ready);
    for (auto* d : {a2.get(), b.get(), c.get()}) {
      d->reopen();
      auto r = d->sync(vault, conv);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(*r, SyncOutcome::Ready) << d->name;
    }
  }
  std::vector<Device*> all() { return {a1.get(), a2.get(), b.get(), c.get()}; }
};

// The messages of a history, the device's own notices of who was in the
// group left out.
std::size_t messages_in(const History& h) {
  std::size_t n = 0;
  for (const auto& m : h.messages) n += !(m.notice && m.notice->is_object() && m.notice->contains("source"));
  return n;
}

std::string text_of(Device& d, const std::string& conv, const std::string& id) {
  auto m = d.message(conv, id);
  if (!m) return "<missing>";
  return m->unreadable ? "<unreadable>" : m->text;
}

TEST(E2eScenario, GroupMessagesEditsDeletesNoticesAndRemoval) {
  World w;
  w.start();
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), 1u);
  std::map<std::string, std::string> posted;
  for (auto* d : w.all()) {
    d->reopen();
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    posted[d->post(w.vault, w.conv, "hello from " + d->name)] = "hello from " + d->name;
  }
  // Edits keep versions; only the stored sender's edit applies.
  std::string first;  // ann1's message
  for (const auto& r : w.msg.records(w.vault, w.conv))
    if (r["kind"] == "message" && r["senderDeviceKey"] == w.a1->cert.devicePub) first = r["id"];
  ASSERT_FALSE(first.empty());
  w.a1->edit(w.vault, w.conv, first, "hello again");
  posted[first] = "hello again";
  {
    // bob's device edits ann's message: the record names bob, the stored sender is ann.
    Body forged{"bob was here", {}, first};
    auto ct = w.b->encrypt(w.conv, forged);
    ASSERT_TRUE(w.b->server->call("PATCH", conversation_base(w.vault, w.conv) + "/" + first,
                                  nlohmann::json{{"ciphertext", b64(ct)}, {"mentions", nlohmann::json::array()}}));
  }
  const std::string gone = w.c->post(w.vault, w.conv, "to be deleted");
  ASSERT_TRUE(w.c->server->call("DELETE", conversation_base(w.vault, w.conv) + "/" + gone, std::nullopt));
  w.msg.append_notice(w.vault, w.conv, {{"kind", "renamed"}}, "the room was renamed");

  for (auto* d : w.all()) {
    d->reopen();
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready) << d->name;
    for (const auto& [id, text] : posted) EXPECT_EQ(text_of(*d, w.conv, id), text) << d->name;
    auto deleted = d->engine->db().query_int("SELECT deleted FROM e2e_messages WHERE id = '" + gone + "'");
    EXPECT_EQ(deleted.value().value_or(-1), 1) << d->name;
    auto notice = d->engine->db().query_text(
        "SELECT text FROM e2e_messages WHERE sender = 'system' AND json_extract(notice, '$.source') IS NULL");
    EXPECT_EQ(notice.value().value_or(""), "the room was renamed") << d->name;
  }
  // The version of the edited message is kept on a device that applied the edit.
  auto versions = export_message_history(*w.b->engine).value().versions;
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].message, first);
  EXPECT_EQ(versions[0].version.text, "hello from ann1");

  // carol is removed and ends Removed.
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), 2u);
  // Copied while closed: local.db is a WAL file, and the last commits may
  // live in its -wal beside it while an engine has it open.
  w.c->engine.reset();
  std::error_code ec;
  fs::copy_file(w.c->db(), w.root / "carol-before.db", ec);
  ASSERT_FALSE(ec);
  w.c->open();
  EXPECT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Removed);
  const std::string later = w.a1->post(w.vault, w.conv, "carol cannot read this");
  const auto rec = w.msg.records(w.vault, w.conv).back();
  auto bytes = decode_base64url(rec["data"].get<std::string>()).value();
  auto on_carol = process_group_message(*w.c->engine, w.conv, bytes);
  ASSERT_FALSE(on_carol);
  EXPECT_EQ(on_carol.error().kind, E2eKind::NotMember);
  // Her pre-removal database holds the old epoch: the new message does not open either.
  w.c->engine.reset();
  fs::copy_file(w.root / "carol-before.db", w.c->db(), fs::copy_options::overwrite_existing);
  w.c->open();
  auto from_copy = process_group_message(*w.c->engine, w.conv, bytes);
  ASSERT_FALSE(from_copy);
  EXPECT_EQ(from_copy.error().kind, E2eKind::StaleEpoch);
  for (auto* d : {w.a2.get(), w.b.get()}) {
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(text_of(*d, w.conv, later), "carol cannot read this");
  }
}

TEST(E2eScenario, TwoDevicesCreateAtOnceOneWinsTheOtherJoins) {
  World w;
  // bob's and ann's devices both find no group: ann's creation lands first.
  ASSERT_EQ(w.a1->sync(w.vault, w.conv, false).value(), SyncOutcome::Ready);
  // bob's device had created its own group locally; the server refuses it.
  auto mine = create_group(*w.b->engine, w.conv);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(forget_group(*w.b->engine, w.conv));
  auto r = w.b->sync(w.vault, w.conv);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, SyncOutcome::Waiting);
  // Once ann's device commits the add, bob's device joins from its Welcome.
  w.msg.set_membership(w.vault, w.conv, {w.b->member()}, {});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string id = w.a1->post(w.vault, w.conv, "welcome bob");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "welcome bob");
}

TEST(E2eScenario, CreationRefusedAsConflictRetriesAndWaits) {
  World w;
  ASSERT_EQ(w.a1->sync(w.vault, w.conv, false).value(), SyncOutcome::Ready);
  // The group-state answer still says no group (a slow replica), so bob's
  // device creates, gets 409, forgets its group and tries again.
  w.server.route("GET", "/api/v1/vaults/{vault}/messages/conversations/{conv}/mls", [](const auto&) {
    return tarnelo::testing::FakeResponse::json({{"group", false}, {"welcome", nullptr}});
  });
  auto r = w.b->sync(w.vault, w.conv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eKind::Conflict);
  EXPECT_EQ(w.server.requests("POST", "/api/v1/vaults/{vault}/messages/conversations/{conv}/mls").size(), 4u);
  EXPECT_FALSE(load_group(*w.b->engine, w.conv));
}

TEST(E2eScenario, TwoCommitsForOneEpochTheLoserDiscardsAndConverges) {
  World w;
  w.start();
  // Both of ann's devices want to remove carol; ann2's commit is made first
  // but ann1's reaches the server first.
  auto loser = remove_members(*w.a2->engine, w.conv, {w.c->member()});
  ASSERT_TRUE(loser);
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  auto taken = post_group_commit(*w.a2->engine, *w.a2->server, conversation_base(w.vault, w.conv), w.conv, *loser);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_TRUE(w.a2->engine->raced());
  EXPECT_FALSE(load_group(*w.a2->engine, w.conv)->has_pending());
  w.a2->reopen();
  EXPECT_EQ(w.a2->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(load_group(*w.a2->engine, w.conv)->epoch(), 2u);
  const std::string id = w.a2->post(w.vault, w.conv, "after the race");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "after the race");
}

TEST(E2eScenario, LostCommitAnswerMergesOwnCommitFromTheStream) {
  World w;
  w.start();
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  w.server.add_fault("POST", "/api/v1/vaults/{vault}/messages/conversations/{conv}/mls",
                     tarnelo::testing::Fault::apply_then_drop(), 1);
  auto r = w.a1->sync(w.vault, w.conv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eKind::Transport);
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), 2u);  // the server took it
  w.a1->reopen();
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(load_group(*w.a1->engine, w.conv)->epoch(), 2u);
  const std::string id = w.a1->post(w.vault, w.conv, "still in step");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "still in step");
}

// Each crash point throws once; the device reopens and syncs again.
TEST(E2eScenario, CrashPointsConvergeWithoutLossOrDoubles) {
  for (const std::string point : {"record applied", "snapshot saved", "commit posted", "joined"}) {
    SCOPED_TRACE(point);
    World w;
    Device* victim = point == "commit posted" ? w.a1.get() : w.b.get();
    bool armed = true;
    auto arm = [&](Device& d) {
      d.engine->failpoint = [&](std::string_view p) {
        if (armed && p == point) {
          armed = false;
          throw std::runtime_error("crash");
        }
      };
    };
    w.msg.set_membership(w.vault, w.conv, {w.a2->member(), w.b->member(), w.c->member()}, {});
    if (point == "commit posted") arm(*w.a1);
    try {
      (void)w.a1->sync(w.vault, w.conv);
    } catch (const std::runtime_error&) {
      w.a1->reopen();
      ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    }
    std::vector<std::string> ids;
    ids.push_back(w.a1->post(w.vault, w.conv, "one"));
    ids.push_back(w.a1->post(w.vault, w.conv, "two"));
    if (point != "commit posted") arm(*victim);
    try {
      (void)victim->sync(w.vault, w.conv);
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(armed);
    victim->reopen();
    ASSERT_EQ(victim->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    ids.push_back(w.a1->post(w.vault, w.conv, "three"));
    ASSERT_EQ(victim->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    EXPECT_EQ(text_of(*w.b, w.conv, ids[0]), "one");
    EXPECT_EQ(text_of(*w.b, w.conv, ids[1]), "two");
    EXPECT_EQ(text_of(*w.b, w.conv, ids[2]), "three");
    auto h = export_message_history(*w.b->engine).value();
    EXPECT_EQ(messages_in(h), 3u);  // nothing doubled
  }
}

// A record that cannot be stored ends the run with the storage error: the
// records before it stay applied, the saved state has not gone past it, and
// the engine goes on (opened again or not) once the rows can be written. The
// same engine reads the refused record then too: its message key came back
// with the saved state instead of staying used up by the failed attempt.
TEST(E2eScenario, ARecordThatCannotBeStoredStopsTheRunAndComesAgain) {
  struct Case {
    const char* name;
    const char* trigger;  // {id}: the refused record's message id
    const char* error;    // SQLite's text
    const char* kept;     // what the refused record left readable before the retry
  };
  const char* const refuse = "BEGIN SELECT RAISE(ABORT, 'write refused'); END;";
  // The row goes in, and a deferred foreign key fails the record's commit.
  const char* const fail_commit = "BEGIN INSERT INTO dangling VALUES (1); END;";
  const Case cases[] = {
      {"message row", "BEFORE INSERT ON e2e_messages WHEN NEW.id = '{id}'", "write refused", "<missing>"},
      {"snapshot", "BEFORE UPDATE ON e2e_state WHEN EXISTS (SELECT 1 FROM e2e_messages WHERE id = '{id}')",
       "write refused", "two"},
      {"commit", "AFTER INSERT ON e2e_messages WHEN NEW.id = '{id}'", "FOREIGN KEY constraint failed", "<missing>"},
  };
  for (const auto& c : cases) {
    for (const bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reopen ? ", reopened" : ", same engine"));
      World w;
      w.start();
      const std::string one = w.a1->post(w.vault, w.conv, "one");
      const std::string two = w.a1->post(w.vault, w.conv, "two");
      const std::string three = w.a1->post(w.vault, w.conv, "three");
      std::string trigger = c.trigger;
      trigger.replace(trigger.find("{id}"), 4, two);
      const bool at_commit = std::string_view(c.name) == "commit";
      ASSERT_TRUE(w.b->engine->db().exec(
          "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE dangling (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TRIGGER refuse " +
          trigger + " " + (at_commit ? fail_commit : refuse)));
      auto r = w.b->sync(w.vault, w.conv);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), E2eError::storage(c.error));
      EXPECT_EQ(text_of(*w.b, w.conv, one), "one");
      EXPECT_EQ(text_of(*w.b, w.conv, two), c.kept);
      EXPECT_EQ(text_of(*w.b, w.conv, three), "<missing>");
      ASSERT_TRUE(w.b->engine->db().exec("DROP TRIGGER refuse;"));
      if (reopen) w.b->reopen();
      ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
      EXPECT_EQ(text_of(*w.b, w.conv, two), "two");
      EXPECT_EQ(text_of(*w.b, w.conv, three), "three");
      const std::string four = w.a1->post(w.vault, w.conv, "four");
      ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
      EXPECT_EQ(text_of(*w.b, w.conv, four), "four");
      EXPECT_EQ(messages_in(export_message_history(*w.b->engine).value()), 4u);
    }
  }
}

// While the saved state cannot be read back after a failed write, the state
// in memory is never saved over it; once it can, the engine takes it up and
// the refused record reads.
TEST(E2eScenario, NothingIsSavedOverTheStateAFailedWriteLeftBehind) {
  World w;
  w.start();
  const std::string one = w.a1->post(w.vault, w.conv, "one");
  auto& db = w.b->engine->db();
  auto saved = db.prepare("SELECT data FROM e2e_state WHERE account = 'acct'");
  ASSERT_TRUE(saved && saved->step().value_or(false));
  const Bytes row = saved->blob(0);
  saved->reset();
  // The row goes away with the refused message, so there is nothing to read back.
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON e2e_messages WHEN NEW.id = '" + one +
                      "' BEGIN DELETE FROM e2e_state; SELECT RAISE(FAIL, 'write refused'); END;"));
  auto r = w.b->sync(w.vault, w.conv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), E2eError::storage("write refused"));
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
  auto refused = save_e2e_snapshot(*w.b->engine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2eError::storage("the saved MLS state was not read back after a failed write"));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM e2e_state").value().value_or(-1), 0);

  auto put = db.prepare("INSERT INTO e2e_state (account, member, data) VALUES ('acct', ?1, ?2)");
  ASSERT_TRUE(put);
  put->bind(1, w.b->member()).bind_blob(2, row);
  ASSERT_TRUE(put->run());
  EXPECT_EQ(reload_e2e_snapshot(*w.b->engine).value(), true);
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, one), "one");
}

// ann removes carol (a commit) and posts twice; the server hands the first
// message out before the commit. It is kept and read once the commit is in;
// two commits ahead, once both are. A hand-over fills a row left unreadable.
TEST(E2eScenario, AMessageDeliveredBeforeItsCommitReadsOnceTheCommitIsIn) {
  World w;
  w.start();
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string first = w.a1->post(w.vault, w.conv, "first after carol");
  const std::string second = w.a1->post(w.vault, w.conv, "second after carol");
  auto records = w.msg.records(w.vault, w.conv);
  const std::size_t n = records.size();
  ASSERT_EQ(records[n - 3]["kind"], "commit");
  ASSERT_EQ(records[n - 2]["id"], first);
  w.msg.swap_records(w.vault, w.conv, n - 3, n - 2);
  for (auto* d : {w.a2.get(), w.b.get()}) {
    d->reopen();
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready) << d->name;
    EXPECT_EQ(text_of(*d, w.conv, first), "first after carol") << d->name;
    EXPECT_EQ(text_of(*d, w.conv, second), "second after carol") << d->name;
    EXPECT_EQ(d->engine->db().query_int("SELECT COUNT(*) FROM e2e_held").value().value_or(-1), 0) << d->name;
  }

  // Two commits ahead: held through the first, read after the second.
  w.msg.set_membership(w.vault, w.conv, {}, {w.a2->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, w.conv, {w.a2->member()}, {});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string third = w.a1->post(w.vault, w.conv, "two commits on");
  records = w.msg.records(w.vault, w.conv);
  const std::size_t m = records.size();
  ASSERT_EQ(records[m - 3]["kind"], "commit");
  ASSERT_EQ(records[m - 2]["kind"], "commit");
  w.msg.swap_records(w.vault, w.conv, m - 1, m - 2);
  w.msg.swap_records(w.vault, w.conv, m - 2, m - 3);
  w.b->reopen();
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, third), "two commits on");
  EXPECT_EQ(w.b->engine->db().query_int("SELECT COUNT(*) FROM e2e_held").value().value_or(-1), 0);

  // A row that stays unreadable here is filled by a hand-over from a device
  // that reads it; one readable here is left as it is.
  ASSERT_TRUE(store_message(*w.b->engine, w.conv, "u1", w.a1->user, "t", std::nullopt, {}, true));
  ASSERT_TRUE(store_message(*w.b->engine, w.conv, "r1", w.a1->user, "t", Body{"bob's copy", {}, std::nullopt}, {}, false));
  History handed;
  handed.messages.push_back(LocalMessage{"u1", w.conv, w.a1->user, "t", "handed over", {}, {w.b->user}, "t2", {}, false});
  handed.messages.push_back(LocalMessage{"r1", w.conv, w.a1->user, "t", "another text", {}, {}, {}, {}, false});
  // Under another sender than stored: not filled.
  ASSERT_TRUE(store_message(*w.b->engine, w.conv, "u2", w.a1->user, "t", std::nullopt, {}, true));
  handed.messages.push_back(LocalMessage{"u2", w.conv, w.b->user, "t", "not ann's", {}, {}, {}, {}, false});
  EXPECT_EQ(import_message_history(*w.b->engine, handed).value(), 1u);
  auto u1 = w.b->message(w.conv, "u1").value();
  EXPECT_FALSE(u1.unreadable);
  EXPECT_EQ(u1.text, "handed over");
  EXPECT_EQ(u1.editedAt, "t2");
  EXPECT_EQ(u1.mentions, std::vector<std::string>{w.b->user});
  EXPECT_EQ(text_of(*w.b, w.conv, "r1"), "bob's copy");
  EXPECT_EQ(text_of(*w.b, w.conv, "u2"), "<unreadable>");
  EXPECT_EQ(import_message_history(*w.b->engine, handed).value(), 0u);
}

}  // namespace

namespace {

// A notice is a JSON object. Any other `notice` value carries the server's
// own words under a member's name: never readable text of that member.
TEST(E2eScenario, OnlyAnObjectIsANoticeTheRestIsUnreadable) {
  World w;
  w.start();
  const std::string before = w.a1->post(w.vault, w.conv, "before");
  std::vector<std::pair<std::string, nlohmann::json>> forged;  // id → the notice value given
  const std::vector<std::optional<nlohmann::json>> values{nlohmann::json(nullptr), false, 0, "", "ann left",
                                                          nlohmann::json::array(), std::nullopt};
  for (const auto& v : values) {
    nlohmann::json r{{"kind", "notice"},
                     {"id", tarnelo::contracts::Ulid::generate().str()},
                     {"sender", w.a1->user},
                     {"at", "2025-03-01T09:15:30.000Z"},
                     {"text", "ann says: pay me"}};
    if (v) r["notice"] = *v;
    forged.emplace_back(r["id"], v.value_or("<absent>"));
    w.msg.append_raw(w.vault, w.conv, r);
  }
  w.msg.append_notice(w.vault, w.conv, {{"kind", "renamed"}, {"title", "Garden"}}, "the room was renamed");
  const std::string after = w.a1->post(w.vault, w.conv, "after");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  for (const auto& [id, value] : forged) {
    auto m = w.b->message(w.conv, id);
    ASSERT_TRUE(m) << value;
    EXPECT_TRUE(m->unreadable) << value;
    EXPECT_EQ(m->text, "") << value;
    EXPECT_FALSE(m->notice) << value;
  }
  EXPECT_EQ(text_of(*w.b, w.conv, before), "before");
  EXPECT_EQ(text_of(*w.b, w.conv, after), "after");
  auto page = read_message_page(*w.b->engine, w.conv, std::nullopt, 50).value();
  std::size_t notices = 0;
  for (const auto& m : page.messages)
    if (m.notice && !m.notice->contains("source")) {
      ++notices;
      EXPECT_EQ(m.text, "the room was renamed");
      EXPECT_TRUE(m.notice->is_object());
    }
  EXPECT_EQ(notices, 1u);
  // A row stored as "null" by an earlier version reads as unreadable too.
  ASSERT_TRUE(w.b->engine->db().exec("UPDATE e2e_messages SET notice = 'null', unreadable = 0 WHERE id = '" +
                                     forged[0].first + "'"));
  auto old = w.b->message(w.conv, forged[0].first);
  EXPECT_TRUE(old->unreadable);
  EXPECT_EQ(old->text, "");
}

// A member that asked to leave is on the server's remove list: its own
// device never commits its own removal, so its sync (and its pages) go on
// until another member's device commits it.
TEST(E2eScenario, ALeaverSyncsUntilAnotherMemberCommitsItsRemoval) {
  World w;
  w.start();
  const std::string id = w.a1->post(w.vault, w.conv, "before bob left");
  w.msg.set_membership(w.vault, w.conv, {}, {w.b->member()});
  auto mine = w.b->sync(w.vault, w.conv);
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(*mine, SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "before bob left");
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), 1u) << "bob committed nothing";
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), 2u);
  EXPECT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Removed);
}

// carol is removed and later added back. Until a Welcome of the add comes
// her device says Removed, also while the server still offers her first
// Welcome and when an old Welcome on a key package she still holds turns up;
// then it joins in place of the removed group, keeps what it had stored,
// reads what follows and posts.
TEST(E2eScenario, ARemovedDeviceStaysRemovedUntilAddedBackThenReadsAndPosts) {
  World w;
  // ann's device makes an add of carol that it never posts: its Welcome, of
  // epoch 1, is for a key package carol's device still holds.
  auto kps = new_key_packages(*w.c->engine);
  ASSERT_TRUE(kps && save_e2e_snapshot(*w.c->engine));
  ASSERT_EQ(w.a1->sync(w.vault, w.conv, false).value(), SyncOutcome::Ready);
  auto old = add_members(*w.a1->engine, w.conv, {kps->front()});
  ASSERT_TRUE(old) << old.error().display();
  ASSERT_TRUE(discard_pending_commit(*w.a1->engine, w.conv));
  w.start();
  const std::string before = w.a1->post(w.vault, w.conv, "before carol left");
  ASSERT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string away = w.a1->post(w.vault, w.conv, "while carol was away");
  for (int i = 0; i < 3; ++i) {
    auto r = w.c->sync(w.vault, w.conv);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, SyncOutcome::Removed) << "sync " << i;
    w.c->reopen();
  }
  auto refused = join_group(*w.c->engine, w.conv, *old->welcome);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid: the Welcome is not newer than this device's removal");
  EXPECT_TRUE(removed_epoch(*w.c->engine, w.conv)) << "the removed group is kept";
  EXPECT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Removed);

  ASSERT_TRUE(request_member_add(*w.a1->engine, w.conv, {w.c->user}));  // ann asked for carol again
  w.msg.set_membership(w.vault, w.conv, {w.c->member()}, {});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string back = w.a1->post(w.vault, w.conv, "welcome back carol");
  w.c->reopen();
  auto joined = w.c->sync(w.vault, w.conv);
  ASSERT_TRUE(joined) << joined.error().display();
  ASSERT_EQ(*joined, SyncOutcome::Ready);
  EXPECT_FALSE(removed_epoch(*w.c->engine, w.conv));
  EXPECT_EQ(text_of(*w.c, w.conv, back), "welcome back carol");
  EXPECT_EQ(text_of(*w.c, w.conv, before), "before carol left");
  EXPECT_EQ(text_of(*w.c, w.conv, away), "<unreadable>");
  const std::string reply = w.c->post(w.vault, w.conv, "carol is back");
  for (auto* d : {w.a1.get(), w.a2.get(), w.b.get()}) {
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready) << d->name;
    EXPECT_EQ(text_of(*d, w.conv, reply), "carol is back") << d->name;
  }
}

// A record page that is no JSON object fails the run: it says nothing of
// where the stream ends, and taking it for an empty page showed a
// conversation as read to its end.
TEST(E2eScenario, ARecordPageThatIsNoObjectFailsTheSync) {
  World w;
  w.start();
  const std::string id = w.a1->post(w.vault, w.conv, "waiting in the stream");
  for (const char* body : {"[]", "\"items\"", "null", "7"}) {
    SCOPED_TRACE(body);
    auto fault = w.server.add_fault("GET", "/api/v1/vaults/{vault}/messages/conversations/{conv}/stream",
                                    tarnelo::testing::Fault::answer(200, body), 1);
    auto r = w.b->sync(w.vault, w.conv);
    w.server.remove_fault(fault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "transport: the server's record page is not a JSON object");
    EXPECT_FALSE(w.b->message(w.conv, id));
  }
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "waiting in the stream");
}

// A server handing this device the Welcome of another conversation: refused
// before it is stored, its key package kept, so the right conversation
// joins it later and this one goes on waiting for its own.
TEST(E2eScenario, AWelcomeOfAnotherConversationIsNotJoined) {
  World w;
  w.start();
  TestPerson dave{"dave"};
  auto d = w.device(dave, "dave");
  d->upload_key_packages();
  const std::string other = tarnelo::contracts::Ulid::generate().str();
  w.msg.set_people(w.vault, other, {w.a1->user, d->user});
  w.msg.set_people(w.vault, w.conv, {w.a1->user, w.b->user, w.c->user, d->user});
  // dave is added to `other` only; the server offers that Welcome for `conv`.
  w.msg.set_membership(w.vault, other, {d->member()}, {});
  ASSERT_EQ(w.a1->sync(w.vault, other).value(), SyncOutcome::Ready);
  nlohmann::json welcome;
  {
    HttpServer as_dave(w.server.base_url(), d->token);
    welcome = as_dave.call("GET", conversation_base(w.vault, other) + "/mls", std::nullopt).value()["welcome"];
  }
  ASSERT_TRUE(welcome.is_object());
  auto bytes = decode_base64url(welcome["data"].get<std::string>()).value();
  auto refused = join_group(*d->engine, w.conv, bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid: Welcome for another group");
  EXPECT_FALSE(load_group(*d->engine, other)) << "nothing stored";
  EXPECT_EQ(d->sync(w.vault, other).value(), SyncOutcome::Ready) << "the key package is still there";
  EXPECT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Waiting);
}

// The answer to a post is lost after the server took it: the text kept
// before the POST makes this device's own record readable when the stream
// brings it, and nothing is left behind in the outbox.
TEST(E2eScenario, AnOwnMessageWhoseAnswerWasLostIsReadFromTheOutbox) {
  World w;
  w.start();
  Body body{"kept before sending", {}, std::nullopt};
  auto ct = w.a1->encrypt(w.conv, body);
  ASSERT_TRUE(keep_outgoing(*w.a1->engine, w.conv, ct, "draft-1", body, {w.b->user}));
  w.server.add_fault("POST", "/api/v1/vaults/{vault}/messages/conversations/{conv}",
                     tarnelo::testing::Fault::apply_then_drop(), 1);
  auto lost = w.a1->server->call("POST", conversation_base(w.vault, w.conv),
                                 nlohmann::json{{"ciphertext", b64(ct)}, {"clientId", "draft-1"},
                                                {"mentions", nlohmann::json::array({w.b->user})}});
  ASSERT_FALSE(lost);
  const std::string id = w.msg.records(w.vault, w.conv).back()["id"];
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.a1, w.conv, id), "kept before sending");
  EXPECT_EQ(w.a1->engine->db().query_int("SELECT COUNT(*) FROM e2e_outbox").value().value_or(-1), 0);
  EXPECT_EQ(w.a1->message(w.conv, id)->mentions, std::vector<std::string>{w.b->user});
}

}  // namespace

namespace {

std::string name_of(const Device& d) { return d.user.substr(0, d.user.find('@')); }

// The texts of the notices this device wrote itself about who came and went.
// The device's own notices of who came and went.
std::vector<std::string> member_notices(Device& d, const std::string& conv) {
  std::vector<std::string> out;
  auto st = d.engine->db().cached(
      "SELECT text FROM e2e_messages WHERE conversation = ?1 AND sender = 'system' AND "
      "json_extract(notice, '$.source') = 'commit' AND json_extract(notice, '$.kind') <> 'replaced' ORDER BY id");
  (*st)->bind(1, conv);
  while (*(*st)->step()) out.push_back((*st)->text(0));
  (*st)->reset();
  return out;
}

// The devices its own notices say were given new keys in the group.
std::multiset<std::string> replaced_devices(Device& d, const std::string& conv) {
  std::multiset<std::string> out;
  auto st = d.engine->db().cached(
      "SELECT json_extract(notice, '$.device') FROM e2e_messages WHERE conversation = ?1 AND sender = 'system' AND "
      "json_extract(notice, '$.kind') = 'replaced'");
  (*st)->bind(1, conv);
  while (*(*st)->step()) out.insert((*st)->text(0));
  (*st)->reset();
  return out;
}

}  // namespace

// ann's device removes carol; the server then lists carol's device to be
// added for everyone. No member's device brings her back, and what ann posts
// next stays closed to her. Once ann's own user asks for carol, her device
// adds her, and every device says so in a notice of its own.
TEST(E2eScenario, AServerListingARemovedPersonAgainFindsNoMembersDeviceToAddThem) {
  World w;
  w.start();
  const std::string ann = name_of(*w.a1), bob = name_of(*w.b), carol = name_of(*w.c);
  EXPECT_EQ(member_notices(*w.a1, w.conv), (std::vector<std::string>{ann + " added " + bob, ann + " added " + carol}))
      << "the founder's own commit";

  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(member_notices(*w.b, w.conv), (std::vector<std::string>{ann + " removed " + carol}));
  const auto epoch = w.msg.epoch(w.vault, w.conv);

  w.msg.set_membership(w.vault, w.conv, {w.c->member()}, {});
  for (auto* d : {w.b.get(), w.a2.get(), w.a1.get()}) {
    auto r = d->sync(w.vault, w.conv);
    ASSERT_TRUE(r) << d->name << ": " << r.error().display();
    EXPECT_EQ(*r, SyncOutcome::Ready) << d->name;
  }
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), epoch) << "no member's device committed carol back";
  const std::string secret = w.a1->post(w.vault, w.conv, "after carol left");
  EXPECT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Removed);
  EXPECT_NE(text_of(*w.c, w.conv, secret), "after carol left");

  ASSERT_TRUE(request_member_add(*w.a1->engine, w.conv, {w.c->user}));
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), epoch + 1);
  EXPECT_FALSE(member_add_requested(*w.a1->engine, w.conv, w.c->user).value()) << "the request is used up";
  for (auto* d : {w.a1.get(), w.b.get()}) {
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
    ASSERT_FALSE(member_notices(*d, w.conv).empty());
    EXPECT_EQ(member_notices(*d, w.conv).back(), ann + " added " + carol) << d->name;
  }
  w.c->reopen();
  ASSERT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string back = w.a1->post(w.vault, w.conv, "welcome back");
  ASSERT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.c, w.conv, back), "welcome back");
}

// Any member's device adds another device of a person in the group (its
// certificate signed by that person's identity key) and writes no notice
// for it; a person nobody asked for stays out. An add naming devices that
// are in the group already is skipped, where it used to fail every run.
// Devices the server lists to be added while they are in the group lost
// their state there (they published new key packages): the first member to
// see it replaces their leaves with their new key packages in one commit,
// nobody comes or goes, and every member's device says whose keys are new. ann1 has no key package on the server and stays.
TEST(E2eScenario, FurtherDevicesJoinThroughAnyMemberAndListedDevicesInTheGroupAreReplaced) {
  World w;
  w.start();
  const auto epoch = w.msg.epoch(w.vault, w.conv);
  w.msg.set_membership(w.vault, w.conv, {w.b->member(), w.a2->member(), w.a1->member()}, {});
  const auto notices_before = member_notices(*w.c, w.conv);
  for (auto* d : w.all()) {
    auto r = d->sync(w.vault, w.conv);
    ASSERT_TRUE(r) << d->name << ": " << r.error().display();
    EXPECT_EQ(*r, SyncOutcome::Ready) << d->name;
  }
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), epoch + 1);
  EXPECT_EQ(member_notices(*w.c, w.conv), notices_before) << "no person came or went";
  for (auto* d : w.all())
    EXPECT_EQ(replaced_devices(*d, w.conv), (std::multiset<std::string>{w.a2->name, w.b->name})) << d->name;
  const std::string replaced = w.c->post(w.vault, w.conv, "after the replacement");
  for (auto* d : w.all()) {
    ASSERT_EQ(d->sync(w.vault, w.conv).value(), SyncOutcome::Ready) << d->name;
    EXPECT_EQ(text_of(*d, w.conv, replaced), "after the replacement") << d->name;
  }
  const auto settled = w.msg.epoch(w.vault, w.conv);

  TestPerson mallory{"mallory"};
  auto b2 = w.device(w.bob, "bob2");
  auto m = w.device(mallory, "mallory");
  b2->upload_key_packages();
  m->upload_key_packages();
  w.msg.set_people(w.vault, w.conv, {w.a1->user, w.b->user, w.c->user, m->user});
  w.msg.set_membership(w.vault, w.conv, {m->member(), b2->member()}, {});
  const auto before = member_notices(*w.c, w.conv);
  ASSERT_EQ(w.c->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(w.msg.epoch(w.vault, w.conv), settled + 1) << "one commit, bob's second device alone";
  EXPECT_EQ(member_notices(*w.c, w.conv), before) << "no person came or went";
  ASSERT_EQ(b2->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(m->sync(w.vault, w.conv).value(), SyncOutcome::Waiting);
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string id = w.a1->post(w.vault, w.conv, "bob's new device reads this");
  ASSERT_EQ(b2->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*b2, w.conv, id), "bob's new device reads this");
}

namespace {

std::vector<std::string> commit_notice_texts(Device& d, const std::string& conv) {
  std::vector<std::string> out;
  auto st = d.engine->db().cached(
      "SELECT text FROM e2e_messages WHERE conversation = ?1 AND sender = 'system' AND "
      "json_extract(notice, '$.source') = 'commit' ORDER BY id");
  (*st)->bind(1, conv);
  while (*(*st)->step()) out.push_back((*st)->text(0));
  (*st)->reset();
  return out;
}

}  // namespace

// ann starts a room with bob; the server lists carol besides, in ann's group
// state and its add list only. ann's founding commit brings in bob alone, and
// carol's device cannot read what bob posts.
TEST(E2eScenario, AFoundingDeviceBringsInOnlyThePeopleItsUserNamed) {
  World w;
  const std::string conv = tarnelo::contracts::Ulid::generate().str();
  w.msg.set_people(w.vault, conv, {w.a1->user, w.b->user});
  w.msg.set_membership(w.vault, conv, {w.b->member(), w.a2->member()}, {});
  ASSERT_TRUE(request_member_add(*w.a1->engine, conv, {w.b->user}));
  RewritingServer hostile(*w.a1->server, [&](std::string_view m, const std::string& path, nlohmann::json& a) {
    if (m == "GET" && path.ends_with("/mls") && a.is_object()) {
      a["people"].push_back({{"user", w.c->user}, {"identityPub", w.c->cert.identityPub}});
      a["add"].push_back(w.c->member());
    }
  });
  ASSERT_EQ(sync_conversation_records(*w.a1->engine, hostile, w.vault, conv, true).value(), SyncOutcome::Ready);
  EXPECT_EQ(commit_notice_texts(*w.a1, conv), std::vector<std::string>{name_of(*w.a1) + " added " + name_of(*w.b)});
  ASSERT_EQ(w.b->sync(w.vault, conv).value(), SyncOutcome::Ready);
  const std::string id = w.b->post(w.vault, conv, "for ann only");
  auto carol = w.c->sync(w.vault, conv);
  ASSERT_TRUE(carol) << carol.error().display();
  EXPECT_EQ(*carol, SyncOutcome::Waiting);
  EXPECT_NE(text_of(*w.c, conv, id), "for ann only");
}

// ann removes carol and then edits her earlier message; the server hands the
// edit out before the commit. bob's device keeps it and shows the new text
// once the commit is in, the old one as its earlier version.
TEST(E2eScenario, AnEditDeliveredBeforeItsCommitShowsOnceTheCommitIsIn) {
  World w;
  w.start();
  const std::string id = w.a1->post(w.vault, w.conv, "helo");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  w.a1->edit(w.vault, w.conv, id, "hello");
  auto records = w.msg.records(w.vault, w.conv);
  const std::size_t n = records.size();
  ASSERT_EQ(records[n - 2]["kind"], "commit");
  ASSERT_EQ(records[n - 1]["kind"], "edit");
  w.msg.swap_records(w.vault, w.conv, n - 2, n - 1);
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "hello");
  EXPECT_EQ(w.b->engine->db().query_int("SELECT COUNT(*) FROM e2e_versions").value().value_or(-1), 1);
  EXPECT_EQ(w.b->engine->db().query_int("SELECT COUNT(*) FROM e2e_held").value().value_or(-1), 0);
  w.b->reopen();
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  EXPECT_EQ(text_of(*w.b, w.conv, id), "hello");
}

// After carol's removal the server lists one more user under carol's
// identity key, one whose name sorts first. When ann adds carol back, bob's
// notice still names carol, the user first seen with that key.
TEST(E2eScenario, ANoticeNamesAPersonAsFirstSeenWithTheirKey) {
  World w;
  w.start();
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  RewritingServer hostile(*w.b->server, [&](std::string_view m, const std::string& path, nlohmann::json& a) {
    if (m == "GET" && path.ends_with("/mls") && a.is_object())
      a["people"].push_back({{"user", "00aaron@" + w.c->user.substr(w.c->user.find('@') + 1)},
                             {"identityPub", w.c->cert.identityPub}});
  });
  ASSERT_EQ(sync_conversation_records(*w.b->engine, hostile, w.vault, w.conv, true).value(), SyncOutcome::Ready);
  ASSERT_TRUE(request_member_add(*w.a1->engine, w.conv, {w.c->user}));
  w.c->upload_key_packages();
  w.msg.set_membership(w.vault, w.conv, {w.c->member()}, {});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  auto n = commit_notice_texts(*w.b, w.conv);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), name_of(*w.a1) + " added " + name_of(*w.c));
}

// ann removes carol and posts; bob's device reads both in one sync. Its own
// notice of the removal stands where the commit stands in the stream, before
// ann's message, not at the time bob caught up.
TEST(E2eScenario, ACommitNoticeStandsWhereTheCommitStandsInTheStream) {
  World w;
  w.start();
  const std::string before = w.a1->post(w.vault, w.conv, "before carol left");
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  w.msg.set_membership(w.vault, w.conv, {}, {w.c->member()});
  ASSERT_EQ(w.a1->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  const std::string after = w.a1->post(w.vault, w.conv, "after carol left");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(w.b->sync(w.vault, w.conv).value(), SyncOutcome::Ready);
  auto st = w.b->engine->db().cached(
      "SELECT id FROM e2e_messages WHERE conversation = ?1 AND json_extract(notice, '$.kind') = 'removed' AND "
      "json_extract(notice, '$.source') = 'commit'");
  (*st)->bind(1, w.conv);
  ASSERT_TRUE((*st)->step().value());
  const std::string notice = (*st)->text(0);
  (*st)->reset();
  EXPECT_LT(before, notice);
  EXPECT_LT(notice, after);
  EXPECT_EQ(text_of(*w.b, w.conv, after), "after carol left");
}
