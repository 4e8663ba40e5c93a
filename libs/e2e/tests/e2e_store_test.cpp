// The message store on a real local.db: what a second write keeps, how edits
// keep their versions, how rows decode, and trimming.
#include "e2e_harness.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;

namespace {

struct Store : Harness {
  TestPerson ann{"ann"};
  std::unique_ptr<Device> a = device(ann, "ann");
  E2eEngine& e = *a->engine;

  std::string text(const std::string& sql) { return e.db().query_text(sql).value().value_or("<none>"); }
  std::int64_t count(const std::string& sql) { return e.db().query_int(sql).value().value_or(-1); }
  LocalMessage load(const std::string& id) { return load_message_row(e, "c", id).value().value(); }
  // The body a row or version holds, opened and read back.
  Body sealed(const std::string& sql) {
    auto st = e.db().cached(sql);
    EXPECT_TRUE(*(*st)->step());
    Bytes raw = (*st)->blob(0);
    (*st)->reset();
    return parse_body(open_sealed_value(e.state_key(), raw).value()).value();
  }
};

Body stored_body(std::string text) { return Body{std::move(text), {}, std::nullopt}; }

TEST(Store, ASecondWriteKeepsTheFirstColumnsAndTheBody) {
  Store s;
  ASSERT_TRUE(store_message(s.e, "c", "01", "ann@s", "t1", stored_body("hi"), {"bob@s", "carol@s"}, false));
  EXPECT_EQ(s.text("SELECT mentions FROM e2e_messages WHERE id = '01'"), R"(["bob@s","carol@s"])");
  // No stored_body, unreadable: the stored_body stays, the flag follows, the rest is the first call's.
  ASSERT_TRUE(store_message(s.e, "c", "01", "eve@s", "t9", std::nullopt, {}, true));
  auto m = s.load("01");
  EXPECT_EQ(m.text, "hi");
  EXPECT_TRUE(m.unreadable);
  EXPECT_EQ(m.sender, "ann@s");
  EXPECT_EQ(m.at, "t1");
  EXPECT_EQ(m.mentions, (std::vector<std::string>{"bob@s", "carol@s"}));

  // An unreadable placeholder becomes readable when its stored_body arrives.
  ASSERT_TRUE(store_message(s.e, "c", "02", "bob@s", "t2", std::nullopt, {}, true));
  EXPECT_EQ(s.text("SELECT mentions FROM e2e_messages WHERE id = '02'"), "[]");
  m = s.load("02");
  EXPECT_EQ(m.text, "");
  EXPECT_TRUE(m.refs.empty());
  EXPECT_TRUE(m.unreadable);
  ASSERT_TRUE(store_message(s.e, "c", "02", "bob@s", "t2", Body{"late", {nlohmann::json{{"k", 1}}}, std::nullopt}, {},
                            false));
  m = s.load("02");
  EXPECT_EQ(m.text, "late");
  EXPECT_EQ(m.refs.size(), 1u);
  EXPECT_FALSE(m.unreadable);

  // A deleted row is still found.
  ASSERT_TRUE(s.e.db().exec("UPDATE e2e_messages SET deleted = 1 WHERE id = '02'"));
  EXPECT_TRUE(message_exists(s.e, "c", "02").value());
  EXPECT_EQ(s.load("02").text, "late");
  EXPECT_FALSE(message_exists(s.e, "other", "02").value());
}

TEST(Store, EditsKeepTheReplacedBodiesAsVersions) {
  Store s;
  ASSERT_TRUE(store_message(s.e, "c", "01", "ann@s", "t1", stored_body("one"), {}, false));
  ASSERT_TRUE(save_edit_version(s.e, "c", "01", "v1", "t2", Body{"two", {}, std::string("01")}));
  ASSERT_TRUE(save_edit_version(s.e, "c", "01", "v2", "t3", stored_body("three")));
  // The same seq again: the version keeps the first replaced stored_body, the message follows.
  ASSERT_TRUE(save_edit_version(s.e, "c", "01", "v2", "t4", stored_body("four")));
  EXPECT_EQ(s.load("01").text, "four");
  EXPECT_EQ(s.load("01").editedAt, "t4");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM e2e_versions"), 2);
  EXPECT_EQ(s.text("SELECT at FROM e2e_versions WHERE seq = 'v1'"), "t1");  // the message's own time
  EXPECT_EQ(s.text("SELECT at FROM e2e_versions WHERE seq = 'v2'"), "t2");  // the first edit's time
  EXPECT_EQ(s.sealed("SELECT body FROM e2e_versions WHERE seq = 'v1'").text, "one");
  EXPECT_EQ(s.sealed("SELECT body FROM e2e_versions WHERE seq = 'v2'").text, "two");
  // The edit marker is not stored with the stored_body.
  EXPECT_EQ(s.sealed("SELECT body FROM e2e_versions WHERE seq = 'v2'").edits, std::nullopt);

  // An unreadable message: no version, the stored_body arrives and the flag clears.
  ASSERT_TRUE(store_message(s.e, "c", "02", "bob@s", "t5", std::nullopt, {}, true));
  ASSERT_TRUE(save_edit_version(s.e, "c", "02", "", "t6", Body{"fixed", {}, std::string("02")}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM e2e_versions WHERE message = '02'"), 0);
  auto m = s.load("02");
  EXPECT_EQ(m.text, "fixed");
  EXPECT_EQ(m.editedAt, "t6");
  EXPECT_FALSE(m.unreadable);
  EXPECT_EQ(s.sealed("SELECT body FROM e2e_messages WHERE id = '02'").edits, std::nullopt);

  // An edit of a message that is not stored changes nothing.
  ASSERT_TRUE(save_edit_version(s.e, "c", "03", "v1", "t7", stored_body("ghost")));
  EXPECT_FALSE(message_exists(s.e, "c", "03").value());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM e2e_versions"), 2);
}

// Own edits are keyed "{editedAt}-local" (a counter added when that key is
// taken), edits from other devices by their record's seq. Whatever the keys,
// the versions come back in the order their texts were current, on this
// device and on one the history is handed over to.
TEST(Store, VersionsComeInTheOrderTheirTextsWereCurrent) {
  struct Edit {
    std::string at;   // the edit's time
    std::string seq;  // empty: an own edit
  };
  struct Case {
    const char* name;
    std::string posted;
    std::vector<Edit> edits;
  };
  const std::string T = "2026-05-01T10:00:00Z";
  const std::vector<Case> cases{
      {"twelve own edits answered in one second", "2026-05-01T09:59:59Z", std::vector<Edit>(12, Edit{T, ""})},
      {"own and remote edits in turn",
       "2026-05-01T09:00:00Z",
       {{"2026-05-01T09:00:01Z", ""},
        {"2026-05-01T09:00:02Z", "000000000007"},
        {"2026-05-01T09:00:03Z", ""},
        {"2026-05-01T09:00:04Z", "000000000009"},
        {"2026-05-01T09:00:05Z", ""}}},
      {"own edits within one second among remote ones",
       T,
       {{T, ""}, {T, ""}, {"2026-05-01T10:00:01Z", "000000000012"}, {"2026-05-01T10:00:02Z", ""},
        {"2026-05-01T10:00:02Z", ""}, {"2026-05-01T10:00:03Z", "000000000013"}}},
      // Times compare as instants, not as text.
      {"fractions and offsets",
       T,
       {{"2026-05-01T10:00:00.500Z", "000000000002"},
        {"2026-05-01T10:00:01Z", "000000000003"},
        {"2026-05-01T12:00:02+02:00", "000000000004"},
        {"2026-05-01T10:00:03Z", "000000000005"}}},
      // The text after an edit answered without a time has no known time.
      {"an edit answered without a time",
       "2026-05-01T09:00:00Z",
       {{"2026-05-01T09:00:01Z", ""}, {"", ""}, {"2026-05-01T09:00:03Z", ""}}},
  };
  Store s;
  auto to = s.device(s.ann, "to");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& k = cases[n];
    SCOPED_TRACE(k.name);
    const std::string id = "m" + std::to_string(n);
    ASSERT_TRUE(store_message(s.e, "c", id, "ann@s", k.posted, stored_body("t0"), {}, false));
    std::vector<std::string> texts{"t0"}, ats{k.posted};
    for (std::size_t i = 0; i < k.edits.size(); ++i) {
      const Edit& edit = k.edits[i];
      std::string key = edit.seq;
      if (key.empty()) key = unused_version_key(s.e, id, edit.at + "-local").value();
      const std::string text = "t" + std::to_string(i + 1);
      ASSERT_TRUE(save_edit_version(s.e, "c", id, key, edit.at, Body{text, {}, id}));
      texts.push_back(text);
      ats.push_back(edit.at);
    }
    texts.pop_back();  // the current text is no version
    ats.pop_back();
    auto versions = message_versions(s.e, "c", id).value();
    std::vector<std::string> got_texts, got_ats;
    for (const auto& v : versions) got_texts.push_back(v.text), got_ats.push_back(v.at);
    EXPECT_EQ(got_texts, texts);
    EXPECT_EQ(got_ats, ats);
  }
  // The hand-over carries keys and times as they are; the order follows them.
  auto handed = read_history(nlohmann::json::parse(history_json(export_message_history(s.e).value()).dump())).value();
  ASSERT_TRUE(import_message_history(*to->engine, handed));
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    const std::string id = "m" + std::to_string(n);
    EXPECT_EQ(message_versions(*to->engine, "c", id).value(), message_versions(s.e, "c", id).value());
  }
}

TEST(Store, RowsDecodeLeniently) {
  Store s;
  auto insert = [&](const std::string& values) {
    ASSERT_TRUE(s.e.db().exec("INSERT INTO e2e_messages (account, conversation, id, sender, at, notice, text, "
                              "mentions) VALUES ('acct', 'c', " + values + ")"));
  };
  insert("'n1', 'system', 't', '{\"kind\":\"renamed\"}', 'the room was renamed', '[]'");
  insert("'n2', 'system', 't', '{\"kind\":\"x\"}', NULL, 'not json'");
  insert("'n3', 'system', 't', '{', 'broken', '[\"a\",1]'");
  auto n1 = s.load("n1");
  EXPECT_EQ(n1.text, "the room was renamed");
  EXPECT_EQ(n1.notice, nlohmann::json({{"kind", "renamed"}}));
  auto n2 = s.load("n2");
  EXPECT_EQ(n2.text, "");
  EXPECT_TRUE(n2.mentions.empty());
  // A notice column that is no JSON object is no notice: its text is never
  // shown, the row reads as unreadable.
  auto n3 = s.load("n3");
  EXPECT_EQ(n3.notice, std::nullopt);
  EXPECT_TRUE(n3.mentions.empty());
  EXPECT_EQ(n3.text, "");
  EXPECT_TRUE(n3.unreadable);

  // A column of another type fails the read; a stored_body under another key fails the decode.
  insert("'bad', 'x', 't', NULL, NULL, '[]'");
  ASSERT_TRUE(s.e.db().exec("UPDATE e2e_messages SET body = 'text, not bytes' WHERE id = 'bad'"));
  EXPECT_EQ(load_message_row(s.e, "c", "bad").error().kind, E2eKind::Storage);
  auto other = seal_value(StateKey{}, body_json(stored_body("elsewhere"))).value();
  ASSERT_TRUE(store_message(s.e, "c", "k", "x", "t", stored_body("mine"), {}, false));
  auto st = s.e.db().cached("UPDATE e2e_messages SET body = ?1 WHERE id = 'k'");
  (*st)->bind_blob(1, other);
  ASSERT_TRUE((*st)->run());
  (*st)->reset();
  // A body that does not open shows its row as unreadable, and hides
  // nothing else of the page.
  auto k = s.load("k");
  EXPECT_TRUE(k.unreadable);
  EXPECT_EQ(k.text, "");
  EXPECT_EQ(k.sender, "x");
  EXPECT_FALSE(load_message_row(s.e, "c", "none").value());
}

TEST(Store, AStoredBodyThatDoesNotOpenShowsUnreadableAndThePageReads) {
  Store s;
  for (const std::string id : {"01", "02", "03"})
    ASSERT_TRUE(store_message(s.e, "c", id, "ann@s", "t", stored_body("text " + id), {}, false));
  // One flipped bit in the middle body; a body that is no Body at all in
  // the last.
  Bytes flipped;
  {
    auto st = s.e.db().cached("SELECT body FROM e2e_messages WHERE id = '02'");
    ASSERT_TRUE(*(*st)->step());
    flipped = (*st)->blob(0);
    (*st)->reset();
  }
  flipped[20] ^= 0x10;
  auto junk = seal_value(s.e.state_key(), Bytes{'"', 'x', '"'}).value();
  for (const auto& [id, bytes] : {std::pair<std::string, Bytes>{"02", flipped}, {"03", junk}}) {
    auto st = s.e.db().cached("UPDATE e2e_messages SET body = ?1 WHERE id = ?2");
    (*st)->bind_blob(1, bytes).bind(2, id);
    ASSERT_TRUE((*st)->run());
    (*st)->reset();
  }
  auto page = read_message_page(s.e, "c", std::nullopt, 50);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_EQ(page->messages[0].text, "text 01");
  EXPECT_FALSE(page->messages[0].unreadable);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(page->messages[i].unreadable) << i;
    EXPECT_EQ(page->messages[i].text, "") << i;
    EXPECT_EQ(page->messages[i].sender, "ann@s") << i;
  }
}

TEST(Store, TrimDeletesUpToAndIncludingSince) {
  Store s;
  for (const std::string id : {"01", "02", "03"}) {
    ASSERT_TRUE(store_message(s.e, "c", id, "ann@s", "t", stored_body(id), {}, false));
    ASSERT_TRUE(save_edit_version(s.e, "c", id, "v", "t2", stored_body(id + "'")));
  }
  ASSERT_TRUE(store_message(s.e, "d", "01", "ann@s", "t", stored_body("other conversation"), {}, false));
  ASSERT_TRUE(trim_conversation(s.e, "c", "02"));
  EXPECT_EQ(s.text("SELECT group_concat(id) FROM e2e_messages WHERE conversation = 'c'"), "03");
  EXPECT_EQ(s.text("SELECT group_concat(message) FROM e2e_versions WHERE conversation = 'c'"), "03");
  EXPECT_TRUE(message_exists(s.e, "d", "01").value());
}

}  // namespace

namespace {

// Opening the engine again writes nothing when the saved state reads back
// as it was: on a disk that takes no write (here local.db's state table
// refuses every change, as a full disk does) the open still works, and a
// reload afterwards finds nothing new. A state that was not saved yet is
// saved by the open as before.
TEST(Store, AnOpenOfASavedStateWritesNothing) {
  Store s;
  ASSERT_TRUE(s.e.db().exec("CREATE TRIGGER full_insert BEFORE INSERT ON e2e_state "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
                            "CREATE TRIGGER full_update BEFORE UPDATE ON e2e_state "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  const auto nonce = s.e.snapshot_nonce();
  E2eEngine* again = nullptr;
  ASSERT_NO_THROW(again = &s.a->reopen());
  EXPECT_EQ(again->snapshot_nonce(), nonce);
  auto reloaded = reload_e2e_snapshot(*again);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  EXPECT_FALSE(*reloaded);

  // A state of another member of the account is no saved state of this one.
  ASSERT_TRUE(again->db().exec("DROP TRIGGER full_insert; DROP TRIGGER full_update;"
                               "UPDATE e2e_state SET member = 'device:someone-else'"));
  ASSERT_NO_THROW(again = &s.a->reopen());
  EXPECT_EQ(again->db().query_text("SELECT member FROM e2e_state").value().value_or(""), s.a->member());
}

}  // namespace
