// The chat mirror in-process against the fake server's copies: the import,
// updates after turns, what a missing copy or a failing server does to the
// counts, where a copy goes, the after-turn limit and one writer per
// conversation.
#include "app/program/program.hpp"
#include "app/start.hpp"
#include "app/chat/mirror.hpp"
#include "app/commands/mod.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "base/log.hpp"
#include "support/fake_chat_import.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace tarnelo::app;
using tarnelo::testing::FakeChatImport;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Member order matters: the copies handler is built on the server, and destruction runs backwards,
// so the state goes before the directory it was loaded from.
struct Fixture {
  TempDir dir;
  SharedState state;
  FakeServer server;
  // Must be the token add_account stores, because both sides of each import use this one string.
  FakeChatImport copies{server, "tok-123"};

  Fixture() {
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
  }

  // The keychain entry is keyed by the address exactly as recorded, so the record and the token
  // have to use the same spelling. A second account in one test needs a server_id of its own.
  void add_account(const std::string& url, const char* server_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV") {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, *Ulid::parse(server_id), "S", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + url, "tok-123"));
  }

  // The default endpoint names the account add_account makes by default; the import test expects
  // only its last part, "claude", to be sent. A vault id is optional and decides which account
  // receives the copy.
  std::string conversation(std::optional<std::string> vault = std::nullopt,
                           std::string endpoint = "server:01ARZ3NDEKTSV4RRFFQ69G5FAV:claude") {
    auto c = insert_conversation(state->local_db, std::move(vault), std::nullopt, std::move(endpoint), "Plans");
    EXPECT_TRUE(c);
    return c->id;
  }

  // What a turn leaves behind: its messages stored.
  void turn(const std::string& conversation, int messages) {
    // Texts are numbered on from what is already stored: after three messages a turn of two adds
    // "m4" and "m5". Roles start again with the user on each call, so turn(c, 3) stores user,
    // assistant, user.
    for (int i = 0; i < messages; ++i) {
      const std::string text = "m" + std::to_string(count_messages(conversation) + 1);
      tarnelo::agent::Message m{i % 2 ? tarnelo::agent::Role::Assistant : tarnelo::agent::Role::User,
                                {tarnelo::agent::Text{text}}};
      ASSERT_TRUE(append_message(state->local_db, conversation, i % 2 ? "assistant" : "user", text,
                                 nlohmann::json::array(), nlohmann::json::array(), m));
    }
  }
  std::size_t count_messages(const std::string& conversation) {
    return read_messages_from(state->local_db, conversation, 0).value().size();
  }

  // Tests compare the whole state by position: the flag, the server's address, the copy's id, then
  // how many messages and how many uploads the copy already has.
  MirrorState mirror(const std::string& conversation) { return get_mirror_state(state->local_db, conversation).value(); }

  // Makes a Program of its own for each call, so two threads calling this have only the
  // SharedState in common. The one-writer test relies on that: whatever keeps writers apart cannot
  // live in the Program.
  ShellResult<nlohmann::json> chat_mirror(const std::string& conversation, bool enabled) {
    Program program(state);
    return dispatch_command(program, "chat_mirror",
                            tarnelo::base::json::from_nlohmann({{"conversation", conversation}, {"enabled", enabled}}));
  }
};

// Log lines of the installed file with this message, as parsed objects.
std::vector<nlohmann::json> log_lines(const fs::path& dir, std::string_view message) {
  // Parsing is told not to throw, so a line that is not JSON comes back as a non-object and is
  // passed over. A log file that does not exist gives an empty result.
  std::ifstream in(dir / "logs" / "tarnelo.log");
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["fields"].value("message", "") == message) out.push_back(j);
  }
  return out;
}

// Logging is global to the process, so the destructor undoes the redirection for the tests that
// follow. Declare it before the Fixture: it is then destroyed after it, and the fixture's own log
// lines stay in this file.
struct LogFile {
  TempDir dir;
  LogFile() {
    tarnelo::log::set_stderr_enabled_for_tests(false);
    tarnelo::log::install_log_file(dir.path());
    if (auto filter = tarnelo::log::Filter::parse("info")) tarnelo::log::set_filter(*filter);
  }
  ~LogFile() {
    // The file is released in the destructor's body, which runs before the member directory is
    // removed.
    tarnelo::log::remove_log_file();
    tarnelo::log::set_stderr_enabled_for_tests(true);
  }
};

// Decodes with Python so that the encoder is checked against another implementation. validate=True
// makes a character outside the alphabet an error, which ends in a nonzero exit code instead of
// being skipped.
std::string python_b64decode(const std::string& text) {
  TempDir tmp;
  const fs::path in = tmp.path() / "in.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Python opens it.
  std::ofstream(in) << text;
  auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c",
                                          "import base64,sys;sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1]).read(),validate=True))",
                                          in.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(ChatMirror, ImportThenUpdatesAfterTurns) {
  Fixture f;
  f.add_account(f.server.base_url());
  const std::string c = f.conversation();
  f.turn(c, 3);
  std::vector<std::uint8_t> bytes;
  // The step 7 is odd, so every run of 256 bytes holds each byte value once, zero and those above
  // 127 included: i = 36 gives 253 and i = 37 gives 260, stored as 4.
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  ASSERT_TRUE(insert_upload(f.state->local_db, "u1", c, "notes.bin", "application/octet-stream", bytes));

  auto on = f.chat_mirror(c, true);
  ASSERT_TRUE(on) << on.error().message;
  auto bodies = f.copies.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].target, "/api/v1/chat/conversations/import");
  // Refers into bodies, so it must not be used once bodies is assigned again below.
  const nlohmann::json& first = bodies[0].json;
  EXPECT_EQ(first["title"], "Plans");
  EXPECT_EQ(first["endpoint"], "claude");
  ASSERT_EQ(first["messages"].size(), 3u);
  EXPECT_EQ(first["messages"][2]["content"], "m3");
  ASSERT_EQ(first["uploads"].size(), 1u);
  EXPECT_EQ(first["uploads"][0]["name"], "notes.bin");
  EXPECT_EQ(python_b64decode(first["uploads"][0]["bytesBase64"]), std::string(bytes.begin(), bytes.end()));
  const std::string copy = f.copies.copy_ids().at(0);
  EXPECT_EQ(*on, nlohmann::json({{"serverConversation", copy}}));
  EXPECT_EQ(f.mirror(c), (MirrorState{true, f.server.base_url(), copy, 3, 1}));

  // A turn of two messages: "from" 3, those two, no uploads.
  f.turn(c, 2);
  // "from" is the count already mirrored, which is also the zero-based index of the first message
  // to send. Here 3 were sent and 2 follow, so the count becomes 5; the one upload is already
  // counted and is not sent twice.
  mirror_after_turn(*f.state, c);
  bodies = f.copies.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].target, "/api/v1/chat/conversations/" + copy + "/import");
  EXPECT_EQ(bodies[1].json["from"], 3);
  EXPECT_EQ(bodies[1].json["messages"].size(), 2u);
  EXPECT_EQ(bodies[1].json["uploads"], nlohmann::json::array());
  EXPECT_EQ(f.mirror(c), (MirrorState{true, f.server.base_url(), copy, 5, 1}));

  // Nothing new: no request, at a switch-on or after a turn.
  f.server.clear_requests();
  EXPECT_EQ(f.chat_mirror(c, true).value(), nlohmann::json({{"serverConversation", copy}}));
  mirror_after_turn(*f.state, c);
  EXPECT_EQ(f.server.request_count(), 0u);

  // Off keeps the copy; turns made meanwhile go at the next switch-on.
  EXPECT_EQ(f.chat_mirror(c, false).value(), nlohmann::json({{"serverConversation", copy}}));
  f.turn(c, 2);
  mirror_after_turn(*f.state, c);
  EXPECT_EQ(f.server.request_count(), 0u);
  // Five were mirrored before the switch-off and two came after it, so "from" is 5 and the old
  // copy grows to 7. A fresh import would have made a second copy.
  ASSERT_TRUE(f.chat_mirror(c, true));
  EXPECT_EQ(f.copies.bodies().back().json["from"], 5);
  EXPECT_EQ(f.copies.copy(copy)->messages.size(), 7u);
  EXPECT_EQ(f.mirror(c), (MirrorState{true, f.server.base_url(), copy, 7, 1}));
}

TEST(ChatMirror, FailuresKeepOrClearTheCounts) {
  LogFile logs;
  Fixture f;
  f.add_account(f.server.base_url());
  const std::string c = f.conversation();
  f.turn(c, 2);
  ASSERT_TRUE(f.chat_mirror(c, true));
  const std::string copy = f.copies.copy_ids().at(0);

  // 500: the counts stay and the next update repeats "from".
  f.copies.fail(FakeResponse::error(500, "internal", "disk full"));
  f.turn(c, 2);
  mirror_after_turn(*f.state, c);
  // Four messages are stored but the count stays at 2, since it moves only when the server has
  // accepted an update.
  EXPECT_EQ(f.mirror(c), (MirrorState{true, f.server.base_url(), copy, 2, 0}));
  f.copies.fail(std::nullopt);
  mirror_after_turn(*f.state, c);
  auto bodies = f.copies.bodies();
  // The import, the failed update and its repeat: the fake also records requests it answers with
  // an error, which lets the two updates be compared whole.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].json, bodies[2].json);
  EXPECT_EQ(bodies[2].json["from"], 2);
  EXPECT_EQ(f.mirror(c), (MirrorState{true, f.server.base_url(), copy, 4, 0}));
  auto not_updated = log_lines(logs.dir.path(), "chat mirror not updated");
  // Just one line, so the successful repeat logged nothing.
  ASSERT_EQ(not_updated.size(), 1u);
  EXPECT_EQ(not_updated[0]["fields"]["error"], "disk full");
  EXPECT_EQ(not_updated[0]["fields"]["conversation"], c);
  EXPECT_EQ(not_updated[0]["target"], "tarnelo_lib::commands::chat_mirror");
  EXPECT_EQ(not_updated[0]["level"], "WARN");

  // 404: the copy is gone, the mirror is cleared.
  f.copies.remove(copy);
  f.turn(c, 1);
  mirror_after_turn(*f.state, c);
  // The flag is cleared along with the address, id and counts, so later turns send nothing until
  // the user switches it on again.
  EXPECT_EQ(f.mirror(c), MirrorState{});
  EXPECT_EQ(log_lines(logs.dir.path(), "chat mirror not updated").size(), 2u);
  // The next switch-on makes a new copy with everything.
  ASSERT_TRUE(f.chat_mirror(c, true));
  // All 2 + 2 + 1 messages go, because clearing the counts makes this a first import again.
  EXPECT_EQ(f.copies.bodies().back().json["messages"].size(), 5u);
  EXPECT_EQ(f.mirror(c).mirrored_messages, 5);

  // chat_mirror on answers the update's failure itself; the mirror stays on.
  f.copies.fail(FakeResponse::error(503, "unavailable", "later"));
  f.turn(c, 1);
  auto failed = f.chat_mirror(c, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "later");
  EXPECT_TRUE(f.mirror(c).mirror);
  EXPECT_EQ(f.mirror(c).mirrored_messages, 5);
}

TEST(ChatMirror, ImportAnswersAndWhereTheCopyGoes) {
  Fixture f;
  FakeServer second;
  FakeChatImport second_copies(second, "tok-123");
  // No account at all.
  const std::string lone = f.conversation();
  // Switching off needs neither an account nor a copy; with no copy to name, the answer is an
  // empty object.
  auto none = f.chat_mirror(lone, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nlohmann::json::object());
  auto unenrolled = f.chat_mirror(lone, true);
  ASSERT_FALSE(unenrolled);
  EXPECT_EQ(unenrolled.error().code, tarnelo::contracts::ErrorCode::NotFound);
  EXPECT_EQ(unenrolled.error().message, "this device is not enrolled on any server");
  EXPECT_EQ(f.server.request_count(), 0u);

  f.add_account(f.server.base_url());
  f.add_account(second.base_url(), "01BX5ZZKBKACTAV9WEVGEMMVRZ");
  // The vault's record names the second account with a trailing '/'.
  const Ulid vault = Ulid::generate();
  ASSERT_TRUE(update_vault_records(*f.state, [&](std::vector<VaultRecord>& v) {
    VaultRecord r;
    r.id = vault;
    // The account and its token are stored without this '/', so finding them has to allow for the
    // difference, both at the import and again at the update, which starts from the stored
    // address.
    r.server = second.base_url() + "/";
    v.push_back(r);
  }));
  const std::string in_vault = f.conversation(vault.str(), "device-model");
  f.turn(in_vault, 1);
  ASSERT_TRUE(f.chat_mirror(in_vault, true));
  EXPECT_EQ(f.server.request_count(), 0u);
  ASSERT_EQ(second_copies.bodies().size(), 1u);
  EXPECT_EQ(second_copies.bodies()[0].json["endpoint"], "device-model");
  EXPECT_EQ(f.mirror(in_vault).mirror_server, second.base_url() + "/");
  // Updates go to the server as stored.
  f.turn(in_vault, 1);
  mirror_after_turn(*f.state, in_vault);
  EXPECT_EQ(second_copies.bodies().size(), 2u);

  // A vault on none of the accounts, or no vault: the first account.
  const std::string elsewhere = f.conversation(Ulid::generate().str());
  ASSERT_TRUE(f.chat_mirror(elsewhere, true));
  EXPECT_EQ(f.mirror(elsewhere).mirror_server, f.server.base_url());

  // Answers without a text "id" store nothing.
  const std::string odd = f.conversation();
  // An id that is a number, JSON that is not an object, and a body that is not JSON. One
  // conversation serves all three because a refused answer leaves its state untouched.
  for (const FakeResponse& answer : {FakeResponse::json({{"id", 7}}), FakeResponse::json({"id"}), FakeResponse::text("x")}) {
    f.copies.fail(answer);
    auto refused = f.chat_mirror(odd, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the server did not name the copy");
    EXPECT_EQ(f.mirror(odd), MirrorState{});
  }
  f.copies.fail(std::nullopt);

  // A conversation a server holds, and one nobody knows.
  f.copies.hold("01HSERVERCONVERSATION00000");
  // This id and the next are both absent from the local database; only the fake's hold tells them
  // apart, and it decides which error the user gets.
  auto on_server = f.chat_mirror("01HSERVERCONVERSATION00000", true);
  ASSERT_FALSE(on_server);
  EXPECT_EQ(on_server.error().message,
            "only a conversation on this device can be synced; a server conversation already lives there");
  auto unknown = f.chat_mirror("01HNOBODYKNOWSTHISONE00000", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, tarnelo::contracts::ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message, "no conversation 01HNOBODYKNOWSTHISONE00000");
}

TEST(ChatMirror, AHangingServerIsGivenUpAfterTheLimit) {
  LogFile logs;
  Fixture f;
  f.add_account(f.server.base_url());
  const std::string c = f.conversation();
  f.turn(c, 1);
  ASSERT_TRUE(f.chat_mirror(c, true));
  f.copies.hang(true);
  f.turn(c, 2);
  const auto started = std::chrono::steady_clock::now();
  mirror_after_turn(*f.state, c);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows the call really waited for the server; the 3 s above the limit leave
  // room for a slow machine.
  EXPECT_GE(took, kMirrorAfterTurnLimit);
  EXPECT_LT(took, kMirrorAfterTurnLimit + 3s);
  auto lines = log_lines(logs.dir.path(), "chat mirror timed out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["conversation"], c);
  // A timeout has its own message and is not reported a second time as a failed update.
  EXPECT_TRUE(log_lines(logs.dir.path(), "chat mirror not updated").empty());
  f.copies.hang(false);
  // Not recorded, so sent again with the same "from".
  EXPECT_EQ(f.mirror(c).mirrored_messages, 1);
  mirror_after_turn(*f.state, c);
  EXPECT_EQ(f.copies.bodies().back().json["from"], 1);
  EXPECT_EQ(f.mirror(c).mirrored_messages, 3);
}

TEST(ChatMirror, OneWriterPerConversation) {
  Fixture f;
  f.add_account(f.server.base_url());
  // Slow imports, so the two writers overlap without the lock.
  f.server.add_fault("POST", "/api/v1/chat/conversations/{id}/import", tarnelo::testing::Fault::delay_by(300ms));
  f.server.add_fault("POST", "/api/v1/chat/conversations/import", tarnelo::testing::Fault::delay_by(150ms));

  // A turn ends while chat_mirror's update is on the wire: every message
  // reaches the server once.
  for (int round = 0; round < 2; ++round) {
    const std::string c = f.conversation();
    f.turn(c, 2);
    ASSERT_TRUE(f.chat_mirror(c, true));
    // On and then off leaves a copy holding 2 messages with the flag down, so the later switch-on
    // has an update to send and not an import.
    ASSERT_TRUE(f.chat_mirror(c, false));
    // Taken after the import, so the difference below counts only the update's messages.
    const std::size_t before = f.copies.received_messages();
    f.turn(c, 2);
    f.server.reset_peak();
    std::thread switch_on([&] { EXPECT_TRUE(f.chat_mirror(c, true)); });
    // The switch-on has set the flag and its update is held by the server.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (f.server.in_flight() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(f.server.in_flight(), 1u);
    // Without the lock both writers would read a count of 2 and send the same two messages, making
    // 4 received instead of 2. The 3 s limit is ten times the delay put on an update.
    mirror_after_turn(*f.state, c, 3s);
    switch_on.join();
    EXPECT_EQ(f.copies.received_messages() - before, 2u) << "round " << round;
    EXPECT_EQ(f.mirror(c).mirrored_messages, 4);
  }

  // Two switch-ons at once make one copy.
  const std::string c = f.conversation();
  f.turn(c, 1);
  const std::size_t copies_before = f.copies.copy_ids().size();
  // The 150 ms delay on imports keeps the first one open while the second call arrives.
  // Unserialised, each would find no copy and make one; either thread may win, and both must still
  // succeed.
  std::thread other([&] { EXPECT_TRUE(f.chat_mirror(c, true)); });
  EXPECT_TRUE(f.chat_mirror(c, true));
  other.join();
  EXPECT_EQ(f.copies.copy_ids().size(), copies_before + 1);
}
