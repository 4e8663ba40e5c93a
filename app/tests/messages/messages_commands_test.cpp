// The messages commands in-process against the fake server with real
// engines: argument records and id checks with their exact texts, the
// server-only commands' requests and answers, posting and editing faults
// (answers without an id, another sender's id, edits of unknown messages,
// edits answered with one time), the order of earlier texts edited on two
// devices, conflict retries, paging, key-package bounds, and the
// safety-number pieces.
#include "app/tests/commands/one_call_program.hpp"
#include "app/tests/profiles/account_lists_fixture.hpp"

#include "app/commands/mod.hpp"
#include "app/messages/frame.hpp"
#include "app/messages/post.hpp"
#include "app/messages/safety.hpp"
#include "app/mls/engines.hpp"
#include "base/time.hpp"
#include "e2e/groups.hpp"
#include "e2e/history.hpp"
#include "e2e/membership.hpp"
#include "support/fake_messaging.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarnelo::app::testing {
namespace {

using tarnelo::testing::Fault;
using tarnelo::testing::FakeMessaging;
namespace cjson = base::json;

struct MsgServer : LoginServer {
  FakeMessaging msg{server, api};
};

struct Person {
  Device d;
  ServerRecord account;
  std::string user;  // "name@server id"
  Ulid vault;
  // `another_device`: the person is known to the server already; this is
  // one more device of theirs, the same phrase restored.
  Person(MsgServer& home, std::uint8_t fill, const std::string& name, const Ulid& v, bool another_device = false)
      : vault(v) {
    const Seed seed = seed_of(fill);
    d.give_main_seed(seed);
    auto profile = d.main_profile(name);
    if (!another_device) home.know(seed, 0, name);
    account = d.login(home, profile);
    user = name + "@" + home.api.server_id();
    d.add_vault(account.url, vault, std::nullopt);
  }
  ShellResult<nlohmann::json> run(std::string_view name, const nlohmann::json& args) {
    return dispatch_command(*d.state, name, cjson::from_nlohmann(args));
  }
  nlohmann::json ok(std::string_view name, nlohmann::json args) {
    if (args.is_object() && !args.contains("vault")) args["vault"] = vault.str();
    auto r = run(name, args);
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << (r ? "" : r.error().message);
    return r ? *r : nlohmann::json();
  }
  // The page's texts; the device's own notices of who was in the group
  // when it joined left out.
  std::vector<std::string> page_texts(const std::string& conv) {
    std::vector<std::string> out;
    const auto page = ok("messages_page", {{"conversation", conv}});
    for (const auto& m : page["messages"])
      if (!(m.contains("notice") && m["notice"].value("kind", "") == "present")) out.push_back(m["text"]);
    return out;
  }
};

void expect_error(const ShellResult<nlohmann::json>& r, contracts::ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().code, code) << r.error().message;
  EXPECT_EQ(r.error().message, message);
}

// Two people in one room, the group made by ann's first post.
struct Room : ::testing::Test {
  MsgServer home;
  Ulid vault = Ulid::generate();
  Person ann{home, 1, "ann", vault};
  Person bob{home, 2, "bob", vault};
  std::string conv;
  void SetUp() override {
    for (Person* p : {&ann, &bob}) p->ok("messages_conversations", nlohmann::json::object());
    auto room = ann.ok("messages_room_create", {{"title", "Plans"}, {"members", {bob.user}}});
    conv = room.value("id", "");
    ASSERT_EQ(conv.size(), 26u) << room;
  }
  nlohmann::json post(Person& p, const std::string& text) {
    return p.ok("messages_post", {{"conversation", conv}, {"text", text}, {"clientId", Ulid::generate().str()}});
  }
  std::size_t requests(std::string_view method, std::string_view pattern) const {
    return home.server.requests(method, pattern).size();
  }
};

// The whole second after a server time, as a server that keeps whole seconds
// writes it.
std::string a_second_after(const nlohmann::json& at) {
  auto t = base::parse_rfc3339(at.get<std::string>());
  EXPECT_TRUE(t) << at;
  return base::format_rfc3339_seconds(t.value_or(base::Timestamp{}) + std::chrono::seconds(1));
}

std::vector<std::string> history_texts(Person& p, const std::string& conv, const nlohmann::json& message) {
  std::vector<std::string> out;
  for (const auto& v : p.ok("messages_history", {{"conversation", conv}, {"message", message}})) out.push_back(v["text"]);
  return out;
}

// Until a request waits under a holding fault (at most 30 s).
bool wait_until_held(const tarnelo::testing::FakeServer& server) {
  for (int i = 0; i < 600; ++i) {
    if (server.held() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr const char* kConvPath = "/api/v1/vaults/{vault}/messages/conversations/{conv}";

// --- the frame ----------------------------------------------------------------

TEST(MessagesFrame, ArgumentRecordsAnswerTheReadersTexts) {
  Device d;
  const std::string v = Ulid::generate().str(), c = Ulid::generate().str();
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"messages_people", nlohmann::json::array(), "invalid length 0, expected struct VaultArgs with 1 element"},
      {"messages_people", {v, v}, "invalid length 2, expected fewer elements in array"},
      {"messages_people", nlohmann::json::object(), "missing field `vault`"},
      {"messages_people", {{"vault", nullptr}}, "invalid type: null, expected a string"},
      {"messages_people", "x", "invalid type: string \"x\", expected struct VaultArgs"},
      {"messages_direct", {v}, "invalid length 1, expected struct DirectArgs with 2 elements"},
      {"messages_post", {v, c}, "invalid length 4, expected struct PostArgs with 5 elements"},
      {"messages_post", {v, c, "t", nlohmann::json::array()}, "invalid length 4, expected struct PostArgs with 5 elements"},
      {"messages_post", {v}, "invalid length 1, expected struct PostArgs with 5 elements"},
      {"messages_post", {v, c, "t", nlohmann::json::array(), "id", 1}, "invalid length 6, expected fewer elements in array"},
      {"messages_post", {{"vault", v}, {"conversation", c}}, "missing field `clientId`"},
      {"messages_post", {{"vault", v}, {"conversation", c}, {"clientId", "x"}, {"text", nullptr}},
       "invalid type: null, expected a string"},
      {"messages_edit", {v, c}, "invalid length 2, expected struct EditArgs with 5 elements"},
      {"messages_edit", {{"vault", v}, {"conversation", c}, {"message", c}, {"refs", 3}},
       "invalid type: integer `3`, expected a sequence"},
      {"messages_page", {v}, "invalid length 1, expected struct PageArgs with 4 elements"},
      {"messages_page", {{"vault", v}, {"conversation", c}, {"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {"messages_page", {{"vault", v}, {"conversation", c}, {"limit", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {"messages_page", {{"vault", v}, {"conversation", c}, {"limit", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"messages_page", {{"vault", v}, {"conversation", c}, {"limit", "50"}}, "invalid type: string \"50\", expected u32"},
      {"messages_read", {v, c}, "invalid length 2, expected struct ReadArgs with 3 elements"},
      {"messages_room_add", {{"vault", v}, {"conversation", c}, {"users", nullptr}}, "invalid type: null, expected a sequence"},
      {"messages_room_add", {{"vault", v}, {"conversation", c}, {"users", nlohmann::json::array()}, {"history", 1}},
       "invalid type: integer `1`, expected a string"},
      {"messages_mute", {{"vault", v}, {"conversation", c}, {"muted", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& k : cases) {
    auto r = dispatch_command(*d.state, k.command, cjson::from_nlohmann(k.args));
    SCOPED_TRACE(std::string(k.command) + " " + k.args.dump());
    expect_error(r, contracts::ErrorCode::BadRequest, "arguments: " + k.reason);
  }
  // The desktop path rejects with plain text, and the body never runs.
  auto desk = dispatch_desktop(*d.state, "messages_people", cjson::from_nlohmann({{"args", nlohmann::json::array()}}));
  ASSERT_TRUE(std::holds_alternative<DesktopFailure>(desk));
  EXPECT_EQ(std::get<DesktopFailure>(desk).text,
            "invalid args `args` for command `messages_people`: invalid length 0, expected struct VaultArgs with 1 element");
}

TEST(MessagesFrame, IdsAreCheckedInOrderBeforeAnythingIsSent) {
  MsgServer home;
  Ulid vault = Ulid::generate();
  Person ann(home, 1, "ann", vault);
  const std::string lower_vault = lower(vault.str());
  const std::string c = Ulid::generate().str();
  home.server.clear_requests();
  using E = contracts::ErrorCode;
  expect_error(ann.run("messages_room_rename", {{"vault", "8" + lower_vault.substr(1)}, {"conversation", "x"}, {"title", "t"}}),
               E::BadRequest, "not a vault id: 8" + lower_vault.substr(1));
  const std::string stranger = Ulid::generate().str();
  expect_error(ann.run("messages_people", {{"vault", stranger}}), E::NotFound, "no vault " + stranger);
  for (const std::string& bad : std::vector<std::string>{c.substr(1), c + "0", "01HZZZZZZZZZZZZZZZZZZZZZZI", "01HZZZZZZZZZZZZZZZZZZZZZZ "})
    expect_error(ann.run("messages_mute", {{"vault", lower_vault}, {"conversation", bad}, {"muted", true}}), E::BadRequest,
                 "not a conversation id: " + bad);
  expect_error(ann.run("messages_edit", {{"vault", lower_vault}, {"conversation", "bad"}, {"message", "bad"}}), E::BadRequest,
               "not a conversation id: bad");
  expect_error(ann.run("messages_history", {{"vault", lower_vault}, {"conversation", c}, {"message", "m"}}), E::BadRequest,
               "not a message id: m");
  expect_error(ann.run("messages_page", {{"vault", lower_vault}, {"conversation", c}, {"before", "m"}}), E::BadRequest,
               "not a message id: m");
  expect_error(ann.run("messages_room_role", {{"vault", lower_vault}, {"conversation", "bad"}, {"user", "nobody"}, {"role", "admin"}}),
               E::BadRequest, "not a conversation id: bad");
  expect_error(ann.run("messages_room_role", {{"vault", lower_vault}, {"conversation", c}, {"user", "nobody"}, {"role", "admin"}}),
               E::BadRequest, "not a user id: nobody");
  expect_error(ann.run("messages_mode_set", {{"vault", lower_vault}, {"mode", "E2E"}}), E::BadRequest, "mode is e2e or records");
  expect_error(ann.run("messages_post", {{"vault", lower_vault}, {"conversation", "c"}, {"clientId", "x"}, {"text", std::string(20000, 'a')}}),
               E::BadRequest, "not a conversation id: c");
  EXPECT_EQ(home.server.request_count(), 0u);

  // A device without a session on the server fails at the request.
  Device lone;
  lone.add_vault("http://127.0.0.1:9", vault, std::nullopt);
  expect_error(dispatch_command(*lone.state, "messages_people", cjson::from_nlohmann({{"vault", vault.str()}})),
               E::Unauthorized, "no session on http://127.0.0.1:9");
}

TEST(MessagesFrame, UserIdsAreCheckedAndGoIntoThePathAsOneSegment) {
  const std::string two_hundred = "a@" + std::string(198, 'b');
  for (const std::string& good : std::vector<std::string>{"ann@01ABC", "@", "a@b@c", "zo\xC3\xAB@x", "a;b@x", two_hundred, "\x01@x"})
    EXPECT_TRUE(check_user_id(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "ann", two_hundred + "c", "a b@x", "a\t@x", "a@x\n", "a#@x", "a%@x", "a/@x",
                                "a?@x", "a\\@x", "a@x/", "a@\xE3\x80\x80x"}) {
    auto r = check_user_id(bad);
    ASSERT_FALSE(r) << bad;
    // The 201-character id is quoted by its first 200 and an ellipsis.
    std::string want = "not a user id: " + bad.substr(0, 200);
    if (bad.size() > 200) want += "\xE2\x80\xA6";
    EXPECT_EQ(r.error().message, want);
  }
  EXPECT_EQ(user_path_segment("zo\xC3\xAB@x"), "zo%C3%AB@x");
  EXPECT_EQ(user_path_segment("..@x;y"), "..@x%3By");
}

TEST_F(Room, ServerOnlyCommandsSendTheirBodiesAndAnswerEmptyObjects) {
  // Room creation passes the answer on; history is always "from_now".
  home.server.clear_requests();
  auto made = ann.ok("messages_room_create", {{"title", "  "}, {"history", "all"}});
  auto sent = home.server.requests("POST", "/api/v1/vaults/{vault}/messages/rooms");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"history", "from_now"}, {"members", nlohmann::json::array()}, {"title", "  "}}));
  EXPECT_EQ(made["title"], "  ");
  EXPECT_EQ(made["members"], nlohmann::json::array({{{"role", "admin"}, {"user", ann.user}}}));
  const std::string lower_conv = lower(conv);
  EXPECT_EQ(ann.ok("messages_room_rename", {{"conversation", lower_conv}, {"title", "New"}}), nlohmann::json::object());
  EXPECT_EQ(ann.ok("messages_room_role", {{"conversation", conv}, {"user", bob.user}, {"role", "member"}}), nlohmann::json::object());
  EXPECT_EQ(ann.ok("messages_mute", {{"conversation", conv}, {"muted", true}}), nlohmann::json::object());
  EXPECT_EQ(ann.ok("messages_mode_set", {{"mode", "records"}}), nlohmann::json::object());
  auto listed = ann.ok("messages_conversations", nlohmann::json::object());
  ASSERT_TRUE(listed.is_array());
  bool seen = false;
  for (const auto& c : listed)
    if (c["id"] == conv) {
      seen = true;
      EXPECT_EQ(c["title"], "New");
      EXPECT_EQ(c["muted"], true);
      EXPECT_EQ(c["records"], true);
    }
  EXPECT_TRUE(seen) << listed;
  auto renamed = home.server.requests("PATCH", "/api/v1/vaults/{vault}/messages/rooms/{conv}");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_NE(renamed[0].target.find(conv), std::string::npos) << renamed[0].target;
  // Refusals come back with the server's code.
  expect_error(bob.run("messages_room_rename", {{"vault", vault.str()}, {"conversation", conv}, {"title", "x"}}),
               contracts::ErrorCode::Forbidden, "only the room's admins rename it");
  expect_error(bob.run("messages_room_remove", {{"vault", vault.str()}, {"conversation", conv}, {"user", ann.user}}),
               contracts::ErrorCode::Forbidden, "only the room's admins remove people");
  // So are those of the reads the device's engine makes: someone outside the
  // room reading its page was told of an internal "transport:" failure.
  Person cat{home, 3, "cat", vault};
  cat.ok("messages_conversations", nlohmann::json::object());
  expect_error(cat.run("messages_page", {{"vault", vault.str()}, {"conversation", conv}}), contracts::ErrorCode::Forbidden,
               "not in this conversation");
  EXPECT_EQ(ann.ok("messages_room_add", {{"conversation", conv}, {"users", nlohmann::json::array()}}), nlohmann::json::object());
  auto added = home.server.requests("POST", "/api/v1/vaults/{vault}/messages/rooms/{conv}/members");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(added[0].body), (nlohmann::json{{"history", "from_now"}, {"users", nlohmann::json::array()}}));
  // A direct conversation is made once.
  auto direct = ann.ok("messages_direct", {{"user", bob.user}});
  EXPECT_EQ(ann.ok("messages_direct", {{"user", bob.user}})["id"], direct["id"]);
  EXPECT_EQ(bob.ok("messages_direct", {{"user", ann.user}})["id"], direct["id"]);
  // A user id is one segment of the member path, '@' kept.
  home.server.clear_requests();
  auto odd = ann.run("messages_room_remove", {{"vault", vault.str()}, {"conversation", conv}, {"user", "zo\xC3\xAB;x@y"}});
  expect_error(odd, contracts::ErrorCode::NotFound, "not in this room: zo\xC3\xAB;x@y");
  auto removal = home.server.requests("DELETE", "/api/v1/vaults/{vault}/messages/rooms/{conv}/members/{user}");
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_TRUE(removal[0].target.ends_with("/members/zo%C3%AB%3Bx@y")) << removal[0].target;
}

// The same room with the vault's membership kept by the server, so that a
// person can leave the vault.
struct RoomInVault : Room {
  tarnelo::testing::FakeVaultFiles files{home.server, &home.api};
  RoomInVault() {
    files.add_vault(vault.str());
    files.set_role(vault.str(), home.api.account_by_name("ann")->user_id, tarnelo::testing::FakeRole::Owner);
    files.set_role(vault.str(), home.api.account_by_name("bob")->user_id, tarnelo::testing::FakeRole::Edit);
    home.msg.use_files(&files);
    home.msg.mount_controls(home.server);
  }
  void TearDown() override { home.server.stop(); }
  // One conversation of the person's list, as listed.
  nlohmann::json listed(Person& p, const std::string& id) {
    for (const auto& c : p.ok("messages_conversations", nlohmann::json::object()))
      if (c.value("id", "") == id) return c;
    ADD_FAILURE() << id << " is not listed for " << p.user;
    return nlohmann::json::object();
  }
};

TEST_F(RoomInVault, ListsCarryTheCallersRoleUnreadCountLastTimeAndWhoLeft) {
  auto first = post(ann, "one");
  auto second = ann.ok("messages_post", {{"conversation", conv}, {"text", "two"}, {"clientId", "d"}});
  auto direct = ann.ok("messages_direct", {{"user", bob.user}});
  const std::string dm = direct.value("id", "");

  // Every member, on the room, the direct conversation and the answer that made it.
  for (const auto& c : {listed(ann, conv), listed(bob, conv), listed(ann, dm), direct})
    for (const char* key : {"id", "kind", "title", "with", "default", "members", "role", "unread", "muted", "left",
                            "lastMessageAt", "records"})
      EXPECT_TRUE(c.contains(key)) << key << " in " << c;

  auto room = listed(ann, conv);
  EXPECT_EQ(room["role"], "admin");
  EXPECT_EQ(room["with"], "");
  EXPECT_EQ(room["default"], false);
  EXPECT_EQ(room["left"], false);
  EXPECT_EQ(room["unread"], 0) << "one's own messages are read";
  EXPECT_EQ(room["lastMessageAt"], second["at"]);
  EXPECT_EQ(listed(bob, conv)["role"], "member");

  // bob's count follows his read marker; a deleted message no longer counts.
  struct Step {
    const char* what;
    std::function<void()> act;
    int unread;
  };
  std::string third_id;
  const std::vector<Step> steps{
      {"nothing read", [] {}, 2},
      {"read up to the first", [&] { bob.ok("messages_read", {{"conversation", conv}, {"upTo", first["id"]}}); }, 1},
      {"read up to the second", [&] { bob.ok("messages_read", {{"conversation", conv}, {"upTo", second["id"]}}); }, 0},
      {"a third from ann", [&] { third_id = ann.ok("messages_post", {{"conversation", conv}, {"text", "3"}, {"clientId", "e"}})["id"]; }, 1},
      {"the third deleted", [&] { ann.ok("messages_delete", {{"conversation", conv}, {"message", third_id}}); }, 0},
      {"a fourth from ann", [&] { ann.ok("messages_post", {{"conversation", conv}, {"text", "4"}, {"clientId", "f"}}); }, 1},
      // A marker naming no message of the stream counts by id: a later id reads everything.
      {"read up to a later id", [&] { bob.ok("messages_read", {{"conversation", conv}, {"upTo", Ulid::generate().str()}}); }, 0},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(listed(bob, conv)["unread"], step.unread) << step.what;
  }
  EXPECT_EQ(listed(ann, conv)["unread"], 0);

  // The direct conversation names the other person for each side; with no
  // messages its last time is when it was made.
  auto mine = listed(ann, dm);
  EXPECT_EQ(mine["kind"], "direct");
  EXPECT_EQ(mine["with"], bob.user);
  EXPECT_EQ(mine["role"], "member");
  EXPECT_EQ(mine["lastMessageAt"], direct["lastMessageAt"]);
  EXPECT_FALSE(mine["lastMessageAt"].get<std::string>().empty());
  EXPECT_EQ(listed(bob, dm)["with"], ann.user);
  auto said = bob.ok("messages_post", {{"conversation", dm}, {"text", "hi"}, {"clientId", "g"}});
  EXPECT_EQ(listed(ann, dm)["unread"], 1);
  EXPECT_EQ(listed(ann, dm)["lastMessageAt"], said["at"]);

  // The vault's room for everyone: everyone in it, its owner an admin.
  auto made = tarnelo::testing::fake_control(home.url(), "POST", "/_fake/messaging/" + vault.str() + "/default");
  ASSERT_TRUE(made.is_object()) << made.dump();
  const std::string agora = made.value("id", "");
  EXPECT_EQ(home.msg.add_default_room(vault.str()), agora) << "made once";
  EXPECT_EQ(listed(ann, agora)["default"], true);
  EXPECT_EQ(listed(ann, agora)["role"], "admin");
  EXPECT_EQ(listed(bob, agora)["role"], "member");
  EXPECT_EQ(listed(bob, conv)["default"], false);

  // bob leaves the vault: ann's direct conversation with him says so; rooms do not.
  files.remove_role(vault.str(), home.api.account_by_name("bob")->user_id);
  EXPECT_EQ(listed(ann, dm)["left"], true);
  EXPECT_EQ(listed(ann, conv)["left"], false);
  EXPECT_EQ(listed(ann, agora)["left"], false);
}

// --- posting and editing ----------------------------------------------------------

TEST_F(Room, PostsRetryOnConflictAndRefuseAnswersWithoutAnIdOrOfAnotherSender) {
  post(ann, "first");
  // Three conflicts, then the fourth attempt is kept.
  const std::size_t syncs = requests("GET", std::string(kConvPath) + "/mls");
  for (int n = 1; n <= 3; ++n)
    home.server.add_fault("POST", kConvPath, Fault::answer(409, R"({"error":{"code":"conflict","message":"again )" + std::to_string(n) + R"(","details":{}}})"), n);
  auto kept = post(ann, "fourth time lucky");
  EXPECT_EQ(kept["text"], "fourth time lucky");
  EXPECT_EQ(requests("POST", kConvPath), 5u);
  EXPECT_EQ(requests("GET", std::string(kConvPath) + "/mls") - syncs, 4u * 3u) << "each attempt syncs and reads the record";
  home.server.clear_faults();

  // Four conflicts: the fourth answer's message, nothing stored.
  home.server.add_fault("POST", kConvPath, Fault::answer(409, R"({"error":{"code":"conflict","message":"busy","details":{}}})"));
  auto args = nlohmann::json{{"vault", vault.str()}, {"conversation", conv}, {"text", "never"}, {"clientId", "z"}};
  expect_error(ann.run("messages_post", args), contracts::ErrorCode::Conflict, "busy");
  home.server.clear_faults();

  // An answer without an id is refused and nothing is kept under "".
  home.server.add_fault("POST", kConvPath, Fault::answer(200, R"({"sender":"x","at":"y"})"), 1);
  expect_error(ann.run("messages_post", args), contracts::ErrorCode::Internal,
               "the server accepted the message without an id");
  {
    auto hold = EngineHold::take(*messaging_engine(*ann.d.state, ann.account.url));
    EXPECT_FALSE(*e2e::load_message_row(hold->engine(), conv, ""));
  }
  // bob's message id answered to ann's post: his row stays his.
  auto his = post(bob, "bob's words");
  ann.page_texts(conv);
  home.server.add_fault("POST", kConvPath,
                        Fault::answer(200, nlohmann::json{{"id", his["id"]}, {"sender", ann.user}, {"at", "t"}}.dump()), 1);
  expect_error(ann.run("messages_post", {{"vault", vault.str()}, {"conversation", conv}, {"text", "mine"}, {"clientId", "q"}}),
               contracts::ErrorCode::Internal, "the server answered with another sender's message");
  auto texts = ann.page_texts(conv);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "bob's words"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "mine"), texts.end());
}

// bob's device commits carol's coming (both asked for her) while ann's
// commit of it is on its way: the server refuses hers, and her post reads bob's commit before it
// encrypts, so the message goes out in the epoch the group is in and both
// read it (carol joined in that epoch and holds no other).
TEST_F(Room, APostWhoseCommitLostTheRaceIsSentInTheWinnersEpoch) {
  Person carol{home, 3, "carol", vault};
  carol.ok("messages_conversations", nlohmann::json::object());
  post(ann, "first");
  ASSERT_EQ(bob.page_texts(conv), std::vector<std::string>{"first"});
  const std::string commits = std::string(kConvPath) + "/mls";
  // ann's device cannot add carol as she asks (the group's state is not to
  // be had), so her next post does it.
  home.server.add_fault("GET", commits, Fault::answer(503, R"({"error":"busy"})"), 1);
  ann.ok("messages_room_add", {{"conversation", conv}, {"users", {carol.user}}});
  home.server.clear_faults();
  {
    // bob's user asked for carol on his device too: his device may add her.
    auto hold = EngineHold::take(*messaging_engine(*bob.d.state, bob.account.url));
    ASSERT_TRUE(hold);
    ASSERT_TRUE(e2e::request_member_add(hold->engine(), conv, {carol.user}));
  }
  const std::size_t before = requests("POST", commits);
  Fault held;
  held.hold = true;
  home.server.add_fault("POST", commits, held, 1);
  std::thread poster([&] { post(ann, "raced"); });
  const bool holding = wait_until_held(home.server);
  if (holding) bob.page_texts(conv);
  home.server.release_held();
  poster.join();
  ASSERT_TRUE(holding) << "ann's commit reached the server";
  EXPECT_EQ(requests("POST", commits) - before, 2u) << "bob's commit and ann's refused one";
  for (Person* p : {&bob, &carol}) {
    const auto page = p->ok("messages_page", {{"conversation", conv}});
    std::vector<std::string> read;
    for (const auto& m : page["messages"])
      if (!m.contains("notice") && !m.contains("unreadable")) read.push_back(m["text"]);
    EXPECT_TRUE(std::find(read.begin(), read.end(), "raced") != read.end()) << p->user << " " << page;
  }
}

TEST_F(Room, EditsKeepReferencesEveryEarlierTextAndRefuseUnknownMessages) {
  auto first = ann.ok("messages_post", {{"conversation", conv},
                                        {"text", "see"},
                                        {"refs", {{{"kind", "note"}, {"vault", vault.str()}, {"path", "a.md"}, {"title", "x"}, {"line", nullptr}}, "plain"}},
                                        {"clientId", "c"}});
  ASSERT_EQ(first["refs"].size(), 2u) << first;
  // An unknown message: refused before anything is sent.
  const std::string unknown = Ulid::generate().str();
  const std::size_t patches = requests("PATCH", std::string(kConvPath) + "/{message}");
  expect_error(ann.run("messages_edit", {{"vault", vault.str()}, {"conversation", conv}, {"message", unknown}, {"text", "x"}}),
               contracts::ErrorCode::NotFound, "no message " + unknown + " on this device");
  EXPECT_EQ(requests("PATCH", std::string(kConvPath) + "/{message}"), patches);

  // Two edits answered with the same second both keep their earlier text.
  const std::string second = a_second_after(first["at"]);
  home.server.add_fault("PATCH", std::string(kConvPath) + "/{message}",
                        Fault::answer(200, nlohmann::json{{"editedAt", second}}.dump()));
  const std::string lower_id = lower(first["id"].get<std::string>());
  auto once = ann.ok("messages_edit", {{"conversation", conv}, {"message", lower_id}, {"text", "see two"}, {"refs", nullptr}});
  EXPECT_EQ(once["refs"].size(), 2u) << "refs null keeps the stored ones";
  auto twice = ann.ok("messages_edit", {{"conversation", conv}, {"message", first["id"]}, {"text", "see three"}});
  EXPECT_EQ(twice["text"], "see three");
  EXPECT_EQ(twice["editedAt"], second);
  auto history = ann.ok("messages_history", {{"conversation", conv}, {"message", first["id"]}});
  ASSERT_EQ(history.size(), 2u) << history;
  EXPECT_EQ(history[0]["text"], "see");
  EXPECT_EQ(history[0]["at"], first["at"]);
  EXPECT_EQ(history[1]["text"], "see two");
  EXPECT_EQ(history[1]["at"], second);
  EXPECT_EQ(history[1]["refs"].size(), 2u);
  EXPECT_EQ(history[1]["refs"][1], (nlohmann::json{{"kind", "note"}, {"unavailable", true}}));
  // refs [] removes them; an empty text with none is refused.
  home.server.clear_faults();
  auto bare = ann.ok("messages_edit", {{"conversation", conv}, {"message", first["id"]}, {"text", "bare"}, {"refs", nlohmann::json::array()}});
  EXPECT_EQ(bare["refs"], nlohmann::json::array());
  expect_error(ann.run("messages_edit", {{"vault", vault.str()}, {"conversation", conv}, {"message", first["id"]}}),
               contracts::ErrorCode::BadRequest, "a message needs text or a ref");
  // bob sees the edit; a deletion is his server's answer only: {}.
  EXPECT_EQ(bob.page_texts(conv).front(), "bare");
  EXPECT_EQ(bob.run("messages_delete", {{"vault", vault.str()}, {"conversation", conv}, {"message", first["id"]}}).error().code,
            contracts::ErrorCode::Forbidden);
}

// History lists earlier texts in the order they were current, however their
// versions are keyed: own edits by the server's time (with a counter when
// several share one second), edits from another device by the record's seq.
TEST_F(Room, HistoryListsTextsInTheOrderTheyWereCurrent) {
  // A post and twelve edits within one second of a server that keeps whole
  // seconds.
  home.msg.set_time(base::format_rfc3339_seconds(base::now_utc()));
  auto quick = post(ann, "q0");
  std::vector<std::string> texts{"q0"};
  for (int n = 1; n <= 12; ++n) {
    texts.push_back("q" + std::to_string(n));
    auto edited = ann.ok("messages_edit", {{"conversation", conv}, {"message", quick["id"]}, {"text", texts.back()}});
    EXPECT_EQ(edited["editedAt"], quick["at"]);
  }
  home.msg.set_time(std::nullopt);
  texts.pop_back();
  EXPECT_EQ(history_texts(ann, conv, quick["id"]), texts);
  bob.page_texts(conv);
  EXPECT_EQ(history_texts(bob, conv, quick["id"]), texts) << "from the records, keyed by seq";

  // ann's desk and tablet edit one message in turn; each keeps the other's
  // edits under their record's seq and its own under the server's time.
  Person tablet(home, 1, "ann", vault, true);
  tablet.ok("messages_conversations", nlohmann::json::object());
  auto room = ann.ok("messages_room_create", {{"title", "Both"}, {"members", {bob.user}}});
  const std::string both = room["id"];
  auto m = ann.ok("messages_post", {{"conversation", both}, {"text", "v0"}, {"clientId", "c"}});
  ASSERT_EQ(tablet.page_texts(both), std::vector<std::string>{"v0"});
  struct Step {
    Person* by;
    const char* text;
  };
  const std::vector<Step> steps{{&ann, "v1"}, {&tablet, "v2"}, {&ann, "v3"}, {&ann, "v4"}, {&tablet, "v5"}, {&ann, "v6"}};
  for (const Step& step : steps) {
    step.by->page_texts(both);  // as a user sees the other device's text before editing it
    step.by->ok("messages_edit", {{"conversation", both}, {"message", m["id"]}, {"text", step.text}});
  }
  const std::vector<std::string> earlier{"v0", "v1", "v2", "v3", "v4", "v5"};
  for (auto [name, p] : std::vector<std::pair<const char*, Person*>>{{"desk", &ann}, {"tablet", &tablet}, {"bob", &bob}}) {
    // The founding desk's own notice of adding bob aside.
    const auto page = p->ok("messages_page", {{"conversation", both}});
    std::vector<std::string> shown;
    for (const auto& row : page["messages"])
      if (!row.contains("notice")) shown.push_back(row["text"]);
    EXPECT_EQ(shown, std::vector<std::string>{"v6"}) << name << " " << page;
    EXPECT_EQ(history_texts(*p, both, m["id"]), earlier) << name;
  }
}

TEST_F(Room, HostileRecordsShowAsUnreadableAndNothingGenuineIsLost) {
  auto one = post(ann, "one");
  ASSERT_EQ(bob.page_texts(conv), std::vector<std::string>{"one"});
  nlohmann::json genuine;
  for (const auto& r : home.msg.records(vault.str(), conv))
    if (r.value("id", "") == one["id"]) genuine = r;
  ASSERT_TRUE(genuine.is_object());
  auto bytes = *base::base64url_decode(genuine["data"].get<std::string>());
  std::map<std::string, std::string> injected;  // what → id
  auto inject = [&](const std::string& what, std::vector<std::uint8_t> data, const std::string& sender) {
    nlohmann::json r = genuine;
    r.erase("seq");
    r["id"] = Ulid::generate().str();
    r["data"] = base::base64url_encode(data);
    r["sender"] = sender;
    home.msg.append_raw(vault.str(), conv, r);
    injected[what] = r["id"];
  };
  inject("replayed", bytes, ann.user);
  inject("truncated", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2)), ann.user);
  auto flipped = bytes;
  flipped[flipped.size() - 5] ^= 0x01;
  inject("bad signature", flipped, ann.user);
  inject("forged sender", bytes, bob.user);
  // Large for a record, and still within the API's answer limit once
  // carried as base64 in a page.
  std::vector<std::uint8_t> huge(2u << 20, 0x41);
  std::copy(bytes.begin(), bytes.end(), huge.begin());
  inject("2 MiB", huge, ann.user);
  // Two of ann's messages change places in the stream.
  post(ann, "two");
  post(ann, "three");
  const auto n = home.msg.records(vault.str(), conv).size();
  home.msg.swap_records(vault.str(), conv, n - 1, n - 2);
  // A message of an epoch gone by: a commit moves the group on, then the
  // first message comes again.
  home.msg.set_membership(vault.str(), conv, {}, {});
  Person carol(home, 3, "carol", vault);
  carol.ok("messages_conversations", nlohmann::json::object());
  ASSERT_EQ(ann.ok("messages_room_add", {{"conversation", conv}, {"users", {carol.user}}}), nlohmann::json::object());
  post(ann, "four");
  inject("wrong epoch", bytes, ann.user);

  auto page = bob.ok("messages_page", {{"conversation", conv}, {"limit", 200}});
  std::map<std::string, nlohmann::json> by_id;
  std::vector<std::string> readable;
  for (const auto& m : page["messages"]) {
    by_id[m["id"]] = m;
    if (!m.contains("unreadable") && !m.contains("notice")) readable.push_back(m["text"]);
  }
  EXPECT_EQ(readable, (std::vector<std::string>{"one", "two", "three", "four"})) << page;
  for (const auto& [what, id] : injected) {
    ASSERT_TRUE(by_id.contains(id)) << what;
    EXPECT_EQ(by_id[id].value("unreadable", false), true) << what << " " << by_id[id];
    EXPECT_EQ(by_id[id]["text"], "") << what;
  }
  // The same page again: nothing lost, nothing doubled.
  EXPECT_EQ(bob.ok("messages_page", {{"conversation", conv}, {"limit", 200}})["messages"], page["messages"]);
}

TEST_F(Room, PagesComeFiftyFiftyTwentyAndTheLimitIsBounded) {
  for (int i = 0; i < 120; ++i) post(ann, "m" + std::to_string(i));
  auto first = bob.ok("messages_page", {{"conversation", conv}});
  ASSERT_EQ(first["messages"].size(), 50u);
  EXPECT_EQ(first["more"], true);
  EXPECT_EQ(first["messages"][49]["text"], "m119");
  auto second = bob.ok("messages_page", {{"conversation", conv}, {"before", first["messages"][0]["id"]}});
  ASSERT_EQ(second["messages"].size(), 50u);
  EXPECT_EQ(second["messages"][49]["text"], "m69");
  EXPECT_EQ(second["more"], true);
  const std::string before = lower(second["messages"][0]["id"].get<std::string>());
  // bob's device's own notice of who was in the group when it joined
  // stands where the commit that brought it in stands: before m0.
  auto third = bob.ok("messages_page", {{"conversation", conv}, {"before", before}});
  ASSERT_EQ(third["messages"].size(), 21u);
  EXPECT_EQ(third["messages"][0]["notice"].value("kind", ""), "present");
  EXPECT_EQ(third["messages"][1]["text"], "m0");
  EXPECT_EQ(third["more"], false);
  EXPECT_EQ(third["offline"], false);
  EXPECT_EQ(third["e2e"], "ready");
  const std::vector<std::pair<nlohmann::json, std::size_t>> limits{{0, 1}, {1, 1}, {200, 121}, {201, 121}, {4294967295u, 121}, {nullptr, 50}};
  for (const auto& [limit, n] : limits)
    EXPECT_EQ(bob.ok("messages_page", {{"conversation", conv}, {"limit", limit}, {"before", ""}})["messages"].size(), n) << limit;
  for (int i = 120; i < 210; ++i) post(ann, "m" + std::to_string(i));
  EXPECT_EQ(bob.ok("messages_page", {{"conversation", conv}, {"limit", 1000}})["messages"].size(), 200u);
}

TEST(MessagesKeyPackages, FailedUploadsLeaveAtMostTwoHundredBehind) {
  MsgServer home;
  Ulid vault = Ulid::generate();
  Person ann(home, 1, "ann", vault);
  home.server.add_fault("POST", "/api/v1/devices/me/key-packages", Fault::answer(503, ""));
  for (int i = 0; i < 12; ++i) ann.ok("messages_conversations", nlohmann::json::object());
  EXPECT_EQ(home.server.requests("POST", "/api/v1/devices/me/key-packages").size(), 12u);
  auto hold = EngineHold::take(*messaging_engine(*ann.d.state, ann.account.url));
  std::size_t kept = 0;
  for (const auto& [key, value] : hold->engine().storage().list())
    kept += std::string(key.begin(), key.end()).starts_with("key_package/");
  EXPECT_EQ(kept, 200u);
}

// --- safety numbers -------------------------------------------------------------

TEST(MessagesSafety, DigitsGroupsKeysAndScannedCodes) {
  Fingerprint f{};
  f[4] = 1;                                                        // 00 00 00 00 01
  for (int k = 0; k < 5; ++k) f[std::size_t(5 + k)] = std::uint8_t(k + 1);  // 01 02 03 04 05
  for (int k = 10; k < 15; ++k) f[std::size_t(k)] = 0xFF;
  EXPECT_EQ(fingerprint_digits(f).substr(0, 15), "000011936527775");
  EXPECT_EQ(fingerprint_digits(f).size(), 30u);
  EXPECT_EQ(group_digits("123456789012"), (std::vector<std::string>{"12345", "67890", "12"}));
  EXPECT_TRUE(group_digits("").empty());

  const std::string key = base::base64url_encode(std::vector<std::uint8_t>(32, 7));
  EXPECT_TRUE(identity_key_bytes(key + "="));
  EXPECT_EQ(identity_key_bytes(key + "+").error().text, "not base64url");
  EXPECT_EQ(identity_key_bytes(base::base64url_encode(std::vector<std::uint8_t>(33, 7))).error().text,
            "an identity key must be 32 bytes");

  const std::string fp = base::base64url_encode(std::vector<std::uint8_t>(32, 1));
  const std::string code = std::string(kSafetyQrPrefix) + fp + ":" + fp;
  ASSERT_EQ(code.size(), 104u);
  EXPECT_EQ(parse_safety_qr(code, code), SafetyScan::Match);
  EXPECT_EQ(parse_safety_qr(code, "\xE3\x80\x80 " + code + "\r\n"), SafetyScan::Match);
  for (const std::string& other : std::vector<std::string>{std::string(kSafetyQrPrefix) + fp + "=:" + fp, std::string(kSafetyQrPrefix) + key + ":" + fp})
    EXPECT_EQ(parse_safety_qr(code, other), SafetyScan::Mismatch) << other;
  for (const std::string& bad : std::vector<std::string>{std::string("Tarnelo-safety:1:") + fp + ":" + fp, std::string(kSafetyQrPrefix) + fp,
                                std::string(kSafetyQrPrefix) + fp + ":" + fp + ":" + fp, std::string(kSafetyQrPrefix) + ":" + fp,
                                std::string(kSafetyQrPrefix) + fp + ":" + base::base64url_encode(std::vector<std::uint8_t>(31, 1)),
                                std::string("tarnelo-safety:1")})
    EXPECT_EQ(parse_safety_qr(code, bad), SafetyScan::NotASafetyCode) << bad;

  // Sides in byte order of the ids: "B…" before "a…", a prefix first.
  const auto a = safety_fingerprint("Bob@x", std::vector<std::uint8_t>(32, 2));
  EXPECT_NE(a, safety_fingerprint("bob@x", std::vector<std::uint8_t>(32, 2)));
}

TEST_F(Room, SafetyNumbersMatchAndVerificationMarksFollowTheKey) {
  post(ann, "hello");
  bob.page_texts(conv);
  auto mine = ann.ok("messages_safety", {{"user", bob.user}});
  auto theirs = bob.ok("messages_safety", {{"user", ann.user}});
  EXPECT_EQ(mine["digits"], theirs["digits"]);
  EXPECT_EQ(mine["qr"], theirs["qr"]);
  auto stranger = ann.ok("messages_safety", {{"user", "zed@" + home.api.server_id()}});
  EXPECT_EQ(stranger, (nlohmann::json{{"known", false}, {"user", "zed@" + home.api.server_id()}, {"verified", false}}));
  expect_error(ann.run("messages_verify", {{"vault", vault.str()}, {"user", "zed@" + home.api.server_id()}}),
               contracts::ErrorCode::NotFound,
               "this device has not seen that person's key yet: open a conversation with them first");
  expect_error(ann.run("messages_verify", {{"vault", vault.str()}, {"user", bob.user}, {"identityPub", mine["identityPub"].get<std::string>() + "="}}),
               contracts::ErrorCode::Conflict, "this person's safety number changed: compare again");
  EXPECT_EQ(ann.ok("messages_verify", {{"user", bob.user}, {"verified", false}}), (nlohmann::json{{"verified", false}}));
  EXPECT_EQ(ann.ok("messages_verified", nlohmann::json::object()), nlohmann::json::array());
  EXPECT_EQ(ann.ok("messages_verify", {{"user", bob.user}}), (nlohmann::json{{"verified", true}}));
  EXPECT_EQ(ann.ok("messages_verified", nlohmann::json::object()), nlohmann::json::array({bob.user}));
}

}  // namespace
}  // namespace tarnelo::app::testing
