// The chat commands on conversations kept here and on fake servers: start,
// list, get, delete, move, locate, uploads, confirmations and server turns.
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "app/tests/chat/chat_fixture.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "support/test_helpers.hpp"

#include <fstream>
#include <sstream>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::chat;
using namespace tarnelo::app::testing;
using tarnelo::contracts::ErrorCode;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;

namespace {

// Counts by method and by the start of the target. A prefix ending in a slash counts requests for
// single conversations and leaves out the list route, which has no slash there.
std::size_t count_requests(const FakeServer& server, const std::string& method, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.method == method && r.target.rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

TEST(ChatStart, DeviceConversationEntryAndRow) {
  ChatFixture f;
  // No provider called nobody is added in this test: a start takes a well-formed device endpoint
  // without one.
  auto made = f.cmd("chat_start", {{"endpoint", "device:nobody"}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["title"], "New conversation");
  EXPECT_EQ((*made)["where"], "device");
  EXPECT_EQ((*made)["mirror"], false);
  // Fields without a value are left out of the entry, not sent as null.
  for (const char* absent : {"vault", "space", "server", "serverConversation"}) EXPECT_FALSE(made->contains(absent));
  // The stored row and the returned entry must carry the same time, so a list read later agrees
  // with what the caller was told.
  auto row = get_conversation(f.state->local_db, (*made)["id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->updated_at, (*made)["updatedAt"]);

  // Arguments may also come by position: endpoint, space, vault, title. An empty title is kept,
  // while a missing one becomes "New conversation". The vault id is accepted in lower case and
  // given back as written.
  auto titled = f.cmd("chat_start", nlohmann::json::array({"device:p", "Space", "01arz3ndektsv4rrffq69g5fav", ""}));
  ASSERT_TRUE(titled) << titled.error().message;
  EXPECT_EQ((*titled)["title"], "");
  EXPECT_EQ((*titled)["vault"], "01arz3ndektsv4rrffq69g5fav");
  EXPECT_EQ((*titled)["space"], "Space");

  struct Bad {
    nlohmann::json args;
    ErrorCode code;
    std::string message;
  };
  // The order of the checks shows in the messages. The endpoint's form comes first ("nope" wins
  // over the bad vault), then the vault's form, and the enrolment last: the unknown server in the
  // third case is not reported because "abc" is refused before it.
  std::vector<Bad> bad = {
      {{{"endpoint", "device:p"}, {"vault", "abc"}}, ErrorCode::BadRequest, "not a vault id: abc"},
      {{{"endpoint", "nope"}, {"vault", "abc"}}, ErrorCode::BadRequest, "not an endpoint id: nope"},
      {{{"endpoint", "server:01ARZ3NDEKTSV4RRFFQ69G5FAV:p"}, {"vault", "abc"}}, ErrorCode::BadRequest,
       "not a vault id: abc"},
      {{{"endpoint", "owner:01ARZ3NDEKTSV4RRFFQ69G5FAV:p"}}, ErrorCode::NotFound,
       "this device is not enrolled on that server"},
  };
  for (const auto& b : bad) {
    auto r = f.cmd("chat_start", b.args);
    ASSERT_FALSE(r) << b.args.dump();
    EXPECT_EQ(r.error().code, b.code);
    EXPECT_EQ(r.error().message, b.message);
  }
  // Two starts succeeded above; the refused ones must leave no row behind.
  EXPECT_EQ(list_conversations(f.state->local_db)->size(), 2u);
}

TEST(ChatStart, ServerConversationIsCreatedThereAndRemembered) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  std::string endpoint = "server:" + account.server_id.str() + ":p1";
  auto made = f.cmd("chat_start", {{"endpoint", endpoint}, {"space", "Work"}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["where"], "server");
  EXPECT_EQ((*made)["server"], s.url());
  EXPECT_EQ((*made)["title"], "New conversation");
  EXPECT_FALSE(made->contains("space"));
  // Both iterators below must come from this one copy of the request log. Other requests may stand
  // in it, so the create is looked up by its method.
  auto posted = s.server.requests();
  auto create = std::find_if(posted.begin(), posted.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(create, posted.end());
  // Neither the endpoint nor the space is part of the create body; the endpoint is remembered on
  // the device instead, as the lookup below shows.
  EXPECT_EQ(create->body, "{}");
  auto known = server_conversation_lookup(f.chat(), (*made)["id"]);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->endpoint, endpoint);

  // A server that names no conversation: nothing is remembered.
  s.server.route("POST", "/api/v1/chat/conversations", [](const FakeRequest&) { return FakeResponse::json({{"id", 42}}); });
  // The id 42 is a number, not a string, so it does not count as a name. The single entry left in
  // the map at the end is the first conversation's.
  auto unnamed = f.cmd("chat_start", {{"endpoint", endpoint}, {"title", "T"}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "the server did not name the conversation");
  EXPECT_EQ(f.chat().server_conversations.read([](const auto& m) { return m.size(); }).value(), 1u);
}

// One of two servers answers its list after 6 s: the list comes without it,
// mirror copies are dropped, the order is stable byte order.
TEST(ChatList, MergesDeviceAndServersWithinTheLimit) {
  ChatServer fast, slow;
  ChatFixture f;
  auto a = f.add_account(fast.url());
  f.add_account(slow.url());
  // The owner decides the endpoint's prefix in the list. A provider owned by the signed-in user on
  // that server gives "server:", one owned by somebody else gives "owner:".
  fast.chat.set_providers({{{"id", "mine"}, {"owner", "ann@" + a.server_id.str()}}, {{"id", "theirs"}, {"owner", "bo@x"}}});
  fast.chat.add_conversation("ann", {{"id", "S1"}, {"title", "Server one"}, {"updatedAt", "2026-01-02T00:00:00Z"},
                                     {"endpoint", "mine"}});
  fast.chat.add_conversation("ann", {{"id", "S2"}, {"updatedAt", "2026-01-01T00:00:00+00:00"}, {"endpoint", "theirs"}});
  // Dated 2030, this one would lead the list if it were kept. It is dropped because the device row
  // below names it as its server copy.
  fast.chat.add_conversation("ann", {{"id", "COPY"}, {"updatedAt", "2030-01-01T00:00:00Z"}});
  fast.chat.add_conversation("ann", {{"id", "S3"}, {"title", ""}, {"updatedAt", "2026-01-01T00:00:00.5Z"}});
  slow.chat.add_conversation("ann", {{"id", "SLOW"}, {"updatedAt", "2030-01-01T00:00:00Z"}});
  // The slow server answers only once the list is done: the list's own
  // limit is what ends the wait for it.
  tarnelo::testing::Fault held = tarnelo::testing::Fault::delay_by(std::chrono::milliseconds(0));
  held.hold = true;
  slow.server.add_fault("GET", "/api/v1/chat/conversations", held);

  auto device = f.cmd("chat_start", {{"endpoint", "device:p"}});
  ASSERT_TRUE(device);
  // The row is changed directly in the database to give it a fixed time for the sort and a link to
  // COPY.
  ASSERT_TRUE(tarnelo::app::detail::run_on_local_db(f.state->local_db, [&](tarnelo::platform::sqlite::Database& db) {
    (void)db.exec("UPDATE conversations SET updated = '2026-01-01T00:00:00Z', server_conversation = 'COPY' WHERE id = '" +
                  (*device)["id"].get<std::string>() + "'");
  }));

  auto list = f.cmd("chat_list", nlohmann::json::object({{"ignored", 1}}));
  // One answer still held after the command has returned proves two things: the slow server was
  // asked, and the list came back without it.
  EXPECT_EQ(slow.server.held(), 1u) << "the slow server's answer was not waited for";
  // The release comes before the ASSERT, which may leave the test early and would otherwise end it
  // with an answer still held.
  slow.server.release_held();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e["id"]);
  // Newest first, compared as bytes and not as moments. Three times agree up to the seconds, and
  // then Z (0x5A) beats the dot (0x2E), which beats + (0x2B): the device row, S3, S2. Compared as
  // moments, S3 would be half a second ahead of the device row.
  EXPECT_EQ(ids, (std::vector<std::string>{"S1", (*device)["id"], "S3", "S2"}));
  EXPECT_EQ((*list)[0]["endpoint"], "server:" + a.server_id.str() + ":mine");
  EXPECT_EQ((*list)[3]["endpoint"], "owner:" + a.server_id.str() + ":theirs");
  // A conversation without a title gets a default one, while S3's empty title is kept as it is.
  EXPECT_EQ((*list)[3]["title"], "Conversation");
  EXPECT_EQ((*list)[2]["title"], "");
  EXPECT_EQ((*list)[1]["serverConversation"], "COPY");
  // The cut-off call leaves the slow server's status alone.
  EXPECT_EQ(server_status(*f.state, slow.url()), ServerStatus::Ok);
}

TEST(ChatLocate, UnknownIdAsksEachAccountOnceAndKeepsOneSegment) {
  ChatServer one, two;
  ChatFixture f;
  f.add_account(one.url());
  f.add_account(two.url());
  // The slash and the question mark would split the id into two segments and a query if they were
  // sent raw.
  auto missing = f.cmd("chat_get", {{"conversation", "a/b?c"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "no conversation a/b?c");
  for (auto* s : {&one, &two}) {
    // A miss is known only after both servers have been asked, and neither is asked twice.
    EXPECT_EQ(count_requests(s->server, "GET", "/api/v1/chat/conversations/"), 1u);
    EXPECT_EQ(s->server.requests().back().target, "/api/v1/chat/conversations/a%2Fb%3Fc");
  }

  // Dot ids would leave their place: "." is the list route, ".." the chat root.
  for (const auto& [id, segment] : std::vector<std::pair<std::string, std::string>>{{".", "%2E"}, {"..", "%2E%2E"}}) {
    auto dots = f.cmd("chat_get", {{"conversation", id}});
    ASSERT_FALSE(dots) << id;
    EXPECT_EQ(dots.error().message, "no conversation " + id);
    for (auto* s : {&one, &two}) EXPECT_EQ(s->server.requests().back().target, "/api/v1/chat/conversations/" + segment);
  }
  // An empty id is no segment: "/chat/conversations/" is the list to a server
  // that ignores a trailing slash. It is asked of nobody.
  const std::size_t before = one.server.requests().size() + two.server.requests().size();
  for (const char* command : {"chat_get", "chat_delete"}) {
    auto empty = f.cmd(command, {{"conversation", ""}});
    ASSERT_FALSE(empty) << command;
    EXPECT_EQ(empty.error().code, ErrorCode::NotFound);
    EXPECT_EQ(empty.error().message, "no conversation with an empty id");
  }
  // Neither command may have sent a request to either server, so the sum over both is unchanged.
  EXPECT_EQ(one.server.requests().size() + two.server.requests().size(), before);

  two.chat.add_conversation("ann", {{"id", "X1"}, {"title", "There"}, {"messages", {{{"role", "user"}}}}});
  auto found = f.cmd("chat_get", {{"conversation", "X1"}});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["conversation"]["title"], "There");
  EXPECT_EQ((*found)["conversation"]["server"], two.url());
  EXPECT_EQ((*found)["messages"].size(), 1u);
  // Nobody started this conversation here: the read that found it is what filled the memory.
  auto known = server_conversation_lookup(f.chat(), "X1");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->server, two.url());
  // Remembered: the next read asks only that server.
  auto asked_one = count_requests(one.server, "GET", "/api/v1/chat/conversations/");
  ASSERT_TRUE(f.cmd("chat_get", {{"conversation", "X1"}}));
  EXPECT_EQ(count_requests(one.server, "GET", "/api/v1/chat/conversations/"), asked_one);

  ASSERT_TRUE(f.cmd("chat_delete", {{"conversation", "X1"}}));
  // A delete must clear both sides. If the entry stayed, later commands would still be sent to a
  // server that no longer has the conversation.
  EXPECT_FALSE(server_conversation_lookup(f.chat(), "X1"));
  EXPECT_FALSE(two.chat.conversation("X1"));
}

TEST(ChatGet, DeviceConversationWithMessagesAndDelete) {
  ChatFixture f;
  auto made = f.cmd("chat_start", {{"endpoint", "device:p"}});
  std::string id = (*made)["id"];
  ASSERT_TRUE(append_message(f.state->local_db, id, "assistant", "hi", nlohmann::json::array({{{"path", "a.md"}}}),
                             nlohmann::json::array(), tarnelo::agent::Message{}));
  // An upload is stored with the conversation so that the delete below has something to take
  // along.
  ASSERT_TRUE(insert_upload(f.state->local_db, "U1", id, "n", "m", {1, 2}));
  auto got = f.cmd("chat_get", {{"conversation", id}});
  ASSERT_TRUE(got);
  // The answer carries exactly these four fields for each message. The comparison is on parsed
  // JSON, so the order of the keys does not matter.
  EXPECT_EQ((*got)["messages"], nlohmann::json::parse(
                                    R"([{"citations":[{"path":"a.md"}],"content":"hi","role":"assistant","toolCalls":[]}])"));
  ASSERT_TRUE(f.cmd("chat_delete", {{"conversation", id}}));
  // Deleting a conversation removes its uploads too; no row is left under its id.
  EXPECT_EQ(list_uploads(f.state->local_db, id)->size(), 0u);
  // A second delete is an error and not a silent success.
  auto again = f.cmd("chat_delete", {{"conversation", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no conversation " + id);
}

TEST(ChatEndpointSet, StaysOnItsSide) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  // One provider can chat and the other only embeds. The second has a valid device id but must be
  // refused as a conversation's model.
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) {
    p.providers.push_back(DeviceProvider{"chatty", "chat", "openai", {}, "m", false, {}, {}});
    p.providers.push_back(DeviceProvider{"embed", "embedding", "openai", {}, "m", false, {}, {}});
  }));
  auto device = f.cmd("chat_start", {{"endpoint", "device:p"}});
  std::string id = (*device)["id"];
  std::string own = "owner:" + account.server_id.str() + ":p9";
  struct Case {
    std::string conversation, endpoint;
    std::optional<std::string> error;
  };
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  std::string sid = (*server)["id"];
  // The cases share two conversations and run in order. The first one moves the device
  // conversation to chatty, and the refusals after it must leave that in place, which is checked
  // after the loop. The last one moves the server conversation to another model of the same
  // server.
  std::vector<Case> cases = {
      {id, "device:chatty", std::nullopt},
      {id, own, "a conversation on this device continues on a model on this device"},
      {id, "device:embed", "that model is not set up on this device"},
      {id, "", "not an endpoint id: "},
      {sid, "device:chatty", "a conversation on a server continues on a model of that server"},
      {sid, "owner:01ARZ3NDEKTSV4RRFFQ69G5FAV:p", "a conversation on a server continues on a model of that server"},
      {sid, own, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.cmd("chat_endpoint_set", {{"conversation", c.conversation}, {"endpoint", c.endpoint}});
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so reading the error here does
      // not touch a successful result.
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error().message;
      EXPECT_EQ(*r, nlohmann::json({{"endpoint", c.endpoint}}));
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
  EXPECT_EQ(get_conversation(f.state->local_db, id)->endpoint, "device:chatty");
  // Three cases aim at the server conversation, yet one request arrived: the two refusals are
  // decided on the device, without asking the server.
  EXPECT_EQ(s.chat.received("endpoint").size(), 1u);
  // The remembered endpoint has to follow the change, because it was p1 when the conversation was
  // started.
  EXPECT_EQ(server_conversation_lookup(f.chat(), sid)->endpoint, own);
}

TEST(ChatUploads, DeviceRowAndServerForm) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  auto device = f.cmd("chat_start", {{"endpoint", "device:p"}});
  std::string id = (*device)["id"];
  // Blanks around the base64 are ignored and the missing padding is accepted: "aGk" decodes to the
  // two bytes h and i. The quote in the name must come through unchanged.
  auto stored = f.cmd("chat_upload", {{"conversation", id}, {"name", "a\"b"}, {"mime", "text/plain"}, {"bytesBase64", " aGk "}});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)["bytes"], 2);
  EXPECT_EQ((*stored)["name"], "a\"b");
  auto rows = list_uploads(f.state->local_db, id);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  // The minus belongs to the URL form of base64, which is not accepted here.
  auto refused = f.cmd("chat_upload", {{"conversation", id}, {"name", "n"}, {"mime", "m"}, {"bytesBase64", "a-8="}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not base64");
  // "!" is not base64 either, but the conversation is looked up first, so its error is the one
  // reported.
  auto nowhere = f.cmd("chat_upload", {{"conversation", "nope"}, {"name", "n"}, {"mime", "m"}, {"bytesBase64", "!"}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "no conversation nope");

  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  auto sent = f.cmd("chat_upload",
                    {{"conversation", (*server)["id"]}, {"name", "x.bin"}, {"mime", "application/x"}, {"bytesBase64", "AAEC"}});
  ASSERT_TRUE(sent) << sent.error().message;
  // The size is whatever the server answered, passed on as it came. This fake counts the whole
  // request body, not just the three bytes of the file.
  EXPECT_EQ((*sent)["size"], s.chat.received("uploads").at(0).body.size());
  std::string body = s.chat.received("uploads").at(0).body;
  // The file travels as raw bytes: AAEC is 00 01 02, set between the blank line that ends the
  // part's headers and the next boundary. The length must be given because the text holds a zero
  // byte: 4 + 3 + 2 + 9 = 18.
  EXPECT_NE(body.find(std::string("\r\n\r\n\x00\x01\x02\r\n--tarnelo", 18)), std::string::npos);
}

TEST(ChatConfirm, ServerAnswerIsPassedOn) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  ASSERT_TRUE(f.cmd("chat_confirm", {{"conversation", (*server)["id"]}, {"confirm", "Q1"}, {"allow", true}}));
  ASSERT_EQ(s.chat.received("confirm").size(), 1u);
  // The JSON library writes an object's keys in sorted order, so the body can be compared as text.
  EXPECT_EQ(s.chat.received("confirm")[0].body, R"({"allow":true,"confirm":"Q1"})");
  auto device = f.cmd("chat_start", {{"endpoint", "device:p"}});
  // On a device conversation the question is looked up locally, and an id that no open question
  // has is refused.
  auto none = f.cmd("chat_confirm", {{"conversation", (*device)["id"]}, {"confirm", "Q1"}, {"allow", true}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::NotFound);
  EXPECT_EQ(none.error().message, "no such open question");
}

// A server turn: the events socket opens before the post, only the
// conversation's steps come through, and the reader ends at done.
TEST(ChatServerTurn, ForwardsOnlyItsConversationUntilDone) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  std::string id = (*server)["id"];
  std::string other = tarnelo::contracts::Ulid::generate().str();
  // Two of these five steps must vanish: the one sent under another conversation's id and the one
  // that is not JSON. The confirm step carries that other id as its vault, which must not make the
  // reader drop it.
  s.chat.push_turn({{{{"kind", "text"}, {"text", "a"}},
                     {{"kind", "text"}, {"text", "elsewhere"}, {"_conversation", other}},
                     {{"_raw", "not json"}},
                     {{"kind", "confirm"}, {"id", "Q"}, {"action", "delete"}, {"vault", other}, {"path", "a.md"}},
                     {{"kind", "done"}, {"usage", {{"inputTokens", 1}, {"outputTokens", 2}}}}},
                    false});
  auto sent = f.cmd("chat_send", {{"conversation", id}, {"text", "hello"}, {"attachments", nlohmann::json::array()}});
  ASSERT_TRUE(sent) << sent.error().message;
  auto steps = f.steps(id);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["kind"], "text");
  EXPECT_EQ(steps[1]["kind"], "confirm");
  EXPECT_EQ(steps[2]["kind"], "done");
  // The stray step must not surface under its own conversation either.
  EXPECT_TRUE(f.steps(other).empty());
  // The socket was upgraded before the message was posted.
  auto requests = s.server.requests();
  // Both searches run over the same copy of the log, so the distances from its start can be
  // compared. A socket opened after the post could miss the first steps.
  auto events = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/api/v1/events"; });
  auto post = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target.find("/messages") != std::string::npos; });
  ASSERT_NE(events, requests.end());
  ASSERT_NE(post, requests.end());
  EXPECT_LT(events - requests.begin(), post - requests.begin());
  auto body = nlohmann::json::parse(s.chat.received("messages").at(0).body);
  // The server gets its own provider id, without the "server:" prefix and server id that the
  // device puts in front. An empty attachment list is left out of the body.
  EXPECT_EQ(body["endpoint"], "p1");
  EXPECT_FALSE(body.contains("attachments"));
}

TEST(ChatServerTurn, DroppedSocketGivesOneLostStep) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  std::string id = (*server)["id"];
  // The turn has no done step, and its last flag makes the fake server drop the socket after the
  // text.
  s.chat.push_turn({{{{"kind", "text"}, {"text", "a"}}}, true});
  // The send itself still succeeds; the loss reaches the caller as a step of the conversation.
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "hello"}}));
  auto steps = f.steps(id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), nlohmann::json({{"kind", "error"}, {"message", "the connection to the server was lost"}}));
  // The lost connection must be reported once, however many parts of the reader notice it.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& st) { return st["kind"] == "error"; }), 1);
}

TEST(ChatServerTurn, RefusedEventsSocketPostsNothing) {
  ChatServer s;
  ChatFixture f;
  auto account = f.add_account(s.url());
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  // The refusal applies to the events socket alone; the message route would still answer.
  s.vaults.events().set_check([](const FakeRequest&) { return FakeResponse::error(401, "unauthorized", "no"); });
  auto sent = f.cmd("chat_send", {{"conversation", (*server)["id"]}, {"text", "hello"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ErrorCode::Unavailable);
  // With no socket there would be nobody to hear the reply, so the message must not be posted and
  // no turn may start on the server.
  EXPECT_TRUE(s.chat.received("messages").empty());
  auto notid = f.cmd("chat_send", {{"conversation", "X/1"}, {"text", "hello"}});
  ASSERT_FALSE(notid);
}

TEST(ChatEndpoints, LabelsAndReasonsByTheTable) {
  ChatServer up;
  ChatFixture f;
  auto mine = f.add_account(up.url());
  f.add_account("http://127.0.0.1:1");  // a server that is down
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) {
    // Only the first of these three is listed. The second cannot chat, and the third has a blank
    // in its id.
    p.providers.push_back(DeviceProvider{"local", "chat", "openai", {}, "gpt-x", false, {}, {}});
    p.providers.push_back(DeviceProvider{"embed", "embedding", "openai", {}, "e", false, {}, {}});
    p.providers.push_back(DeviceProvider{"bad id", "chat", "openai", {}, "m", false, {}, {}});
  }));
  std::string own = "ann@" + mine.server_id.str();
  // What each provider shows: the adapter can add its own name to the label, a missing owner
  // leaves an empty name before 's, and an embedding provider or one without a default model is
  // left out. The id mine comes twice on purpose: both stay in the list, while the endpoint
  // registered for the server keeps the later model, m2.
  up.chat.set_providers({{{"id", "cc"}, {"defaultModel", "c1"}, {"owner", own}, {"adapter", "claude-code"}},
                         {{"id", "mine"}, {"defaultModel", "m1"}, {"owner", own}},
                         {{"id", "bos"}, {"defaultModel", "b1"}, {"owner", "bo@" + mine.server_id.str()}},
                         {{"id", "anon"}, {"defaultModel", "a1"}},
                         {{"id", "emb"}, {"defaultModel", "e1"}, {"kind", "embedding"}},
                         {{"id", "nomodel"}},
                         {{"id", "mine"}, {"defaultModel", "m2"}, {"owner", own}}});
  Ulid vault = Ulid::generate();
  // The vault is recorded, but no access entry is written for it. Each endpoint in the list then
  // reports it as excluded for being offline.
  ASSERT_TRUE(update_vault_records(*f.state, [&](std::vector<VaultRecord>& v) {
    v.push_back(VaultRecord{vault, up.url(), std::nullopt, false, false, nullptr});
  }));
  auto listed = f.cmd("endpoints_list", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  std::string sid = mine.server_id.str();
  std::vector<std::array<std::string, 3>> want = {
      {"device:local", "device", "This device (gpt-x)"},
      {"server:" + sid + ":cc", "server", "My server · Claude Code (S)"},
      {"server:" + sid + ":mine", "server", "My server (S)"},
      {"owner:" + sid + ":bos", "owner", "bo's model (S)"},
      {"owner:" + sid + ":anon", "owner", "'s model (S)"},
      {"server:" + sid + ":mine", "server", "My server (S)"},
  };
  // The server that is down adds no entry and does not fail the command. The size must match
  // before the loop indexes the list.
  ASSERT_EQ(listed->size(), want.size()) << listed->dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*listed)[i]["id"], want[i][0]);
    EXPECT_EQ((*listed)[i]["kind"], want[i][1]);
    EXPECT_EQ((*listed)[i]["label"], want[i][2]);
    EXPECT_EQ((*listed)[i]["vaults"], nlohmann::json::array());
    EXPECT_EQ((*listed)[i]["excluded"], nlohmann::json::array({{{"reason", "offline"}, {"vault", vault.str()}}}));
  }
  auto registered = f.state->agent_endpoints->server_endpoint(mine.server_id);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->default_models.at("mine"), "m2");
  auto unknown = f.cmd("endpoints_list", {{"space", "Nowhere"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no space Nowhere");
}

TEST(ChatEndpoints, VaultRuleForEachKind) {
  ChatFixture f;
  Ulid home = Ulid::generate(), other = Ulid::generate(), vault = Ulid::generate();
  struct Case {
    VaultVia via;
    bool allow_device, allow_my_server;
    EndpointRef endpoint;
    bool allowed;
  };
  // For a vault one is a member of, the device flag decides about device models; its owner needs
  // no flag. The user's own server depends on the second flag alone. An owner's model is allowed
  // exactly when it runs on the vault's home server, whatever the flags say: "other" is refused
  // with both set, "home" is allowed with neither.
  std::vector<Case> cases = {
      {VaultVia::Member, true, false, EndpointRef::device("p"), true},
      {VaultVia::Member, false, true, EndpointRef::device("p"), false},
      {VaultVia::Owner, false, false, EndpointRef::device("p"), true},
      {VaultVia::Member, true, false, EndpointRef::user_server(home, "p"), false},
      {VaultVia::Peer, false, true, EndpointRef::user_server(home, "p"), true},
      {VaultVia::Owner, true, true, EndpointRef::owner_model(other, "p"), false},
      {VaultVia::Member, false, false, EndpointRef::owner_model(home, "p"), true},
  };
  // Without an access entry nothing is refused, not even a model on a foreign server. This must
  // run before the loop, which writes the entry.
  EXPECT_TRUE(endpoint_allowed_for_vault(*f.state, vault, EndpointRef::owner_model(other, "p")));
  for (const auto& c : cases) {
    // Each case replaces the whole entry of the same vault, so no flag carries over from the case
    // before.
    ASSERT_TRUE(f.state->access->write([&](auto& m) {
      VaultAccess a;
      a.home = home;
      a.via = c.via;
      a.allow_device = c.allow_device;
      a.allow_my_server = c.allow_my_server;
      m[vault] = a;
    }));
    EXPECT_EQ(endpoint_allowed_for_vault(*f.state, vault, c.endpoint), c.allowed) << endpoint_id_text(c.endpoint);
  }
}

TEST(ChatFile, PageTextAndRefusals) {
  EXPECT_EQ(filed_page_text("2026-05-26", "Plan", "The answer."),
            "---\ntype: synthesis\ncreated: 2026-05-26\nsource: chat\n---\n# Plan\n\nThe answer.\n");
  struct Title {
    std::string path, title;
  };
  // The title is the last part of the path without its .md endings. These are removed repeatedly
  // (b.md.md gives b) and only in lower case (X.MD.md gives X.MD); an empty path falls back to
  // "Answer".
  for (const auto& t : std::vector<Title>{{"Notes/Plan.md", "Plan"}, {"a/b.md.md", "b"}, {"X.MD.md", "X.MD"}, {"", "Answer"}})
    EXPECT_EQ(filed_page_title(t.path), t.title) << t.path;

  ChatFixture f;
  auto made = f.cmd("chat_start", {{"endpoint", "device:p"}});
  std::string id = (*made)["id"];
  Ulid vault = Ulid::generate();
  // The calls below differ mostly in what has been set up before them. Each stage gets one check
  // further: an answer to file, a known vault, a valid path, the right to write.
  auto file = [&](const std::string& page) {
    return f.cmd("chat_file", {{"conversation", id}, {"vault", vault.str()}, {"asPage", page}});
  };
  auto none = file("a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the conversation has no answer to file yet");
  // An answer of nothing but blanks counts as no answer.
  ASSERT_TRUE(append_message(f.state->local_db, id, "assistant", "  \n ", nlohmann::json::array(), nlohmann::json::array(),
                             tarnelo::agent::Message{}));
  EXPECT_EQ(file("a").error().message, "the conversation has no answer to file yet");
  ASSERT_TRUE(append_message(f.state->local_db, id, "assistant", "\nAnswer\n", nlohmann::json::array(),
                             nlohmann::json::array(), tarnelo::agent::Message{}));
  EXPECT_EQ(file("a").error().message, "no vault " + vault.str());
  ASSERT_TRUE(update_vault_records(*f.state, [&](std::vector<VaultRecord>& v) {
    v.push_back(VaultRecord{vault, "https://s.example", std::nullopt, false, false, nullptr});
  }));
  ASSERT_TRUE(f.state->access->write([&](auto& m) {
    VaultAccess a;
    a.readable_prefixes = {""};
    a.role = VaultRole::View;
    m[vault] = a;
  }));
  // With a view-only role this could fail as forbidden too. The path is checked first, so the
  // caller learns that the path itself is wrong.
  auto bad_path = file("../x");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().code, ErrorCode::InvalidPath);
  auto view_only = file("Notes/Plan");
  ASSERT_FALSE(view_only);
  EXPECT_EQ(view_only.error().code, ErrorCode::Forbidden);
  EXPECT_EQ(view_only.error().message, "this vault is read-only for you");
}

// With every log line let through, the session token shows in no log line,
// no event and no stored row.
TEST(ChatSecrets, TheSessionTokenStaysOutOfLogsEventsAndRows) {
  const std::string token = "sess-7f3a9c0e5b1d2468ace";
  // The capture starts before the server and the fixture exist, so the lines of their set-up and
  // of the sign-in are searched as well.
  tarnelo::testing::LogCapture log("trace");
  // The fake server and the account share this token, so it really travels with the requests made
  // below.
  ChatServer s(token);
  ChatFixture f;
  auto account = f.add_account(s.url(), token);
  s.chat.set_providers({{{"id", "p1"}, {"defaultModel", "m"}, {"owner", "ann@" + account.server_id.str()}}});
  auto server = f.cmd("chat_start", {{"endpoint", "server:" + account.server_id.str() + ":p1"}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", (*server)["id"]}, {"text", "hello"}}));
  ASSERT_TRUE(f.cmd("chat_list", nlohmann::json::object()));
  ASSERT_TRUE(f.cmd("chat_get", {{"conversation", (*server)["id"]}}));
  ASSERT_TRUE(f.cmd("endpoints_list", nlohmann::json::object()));
  auto device = f.cmd("chat_start", {{"endpoint", "device:p"}});
  ASSERT_TRUE(f.cmd("chat_upload", {{"conversation", (*device)["id"]}, {"name", "n"}, {"mime", "m"}, {"bytesBase64", ""}}));
  // An empty log would let the search below succeed without having looked at anything.
  EXPECT_FALSE(log.text().empty());
  EXPECT_EQ(log.text().find(token), std::string::npos);
  {
    // The event list is read under the fixture's lock, and the inner block gives the lock back
    // before the database is dumped.
    std::lock_guard l(f.m);
    EXPECT_FALSE(f.events.empty());
    for (const auto& e : f.events) EXPECT_EQ(e.dump().find(token), std::string::npos);
  }
  auto dump = tarnelo::testing::run_process({"/usr/bin/sqlite3", (f.dir.path() / "local.db").string(), ".dump"});
  // A dump that failed could print nothing, and the search for the token would then prove nothing.
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(dump.out.find(token), std::string::npos);
}

// The program itself, one command a run: a server turn's steps are printed
// as event lines, in order, before the command's answer.
TEST(ChatHeadless, ServerTurnPrintsItsStepsBeforeTheAnswer) {
  ChatServer s;
  tarnelo::testing::TempDir data, keys;
  sign_in_device(data.path(), keys.path() / "keys.json", s.url(), "tok");
  // The server's id comes from the preferences that the sign-in wrote, since this test has no
  // account object to ask.
  auto prefs = nlohmann::json::parse(std::ifstream(data.path() / "prefs.json"));
  std::string server_id = prefs["servers"][0]["serverId"];
  // Each call is a new process with the same data folder and key file. What a run kept in memory
  // is gone by the next one, so chat_send has to find the conversation again from disk or from the
  // server.
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    tarnelo::testing::ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.path().string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + (keys.path() / "keys.json").string();
    o.env["TARNELO_LOG"] = std::nullopt;
    return tarnelo::testing::run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  };
  auto started = run("chat_start", {{"endpoint", "server:" + server_id + ":p1"}});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // Event lines may be printed before the answer, so the id is taken from the last line.
  std::string id = nlohmann::json::parse(tarnelo::testing::last_line(started.out))["id"];
  s.chat.push_turn({{{{"kind", "text"}, {"text", "Hello"}},
                     {{"kind", "done"}, {"usage", {{"inputTokens", 5}, {"outputTokens", 7}}}}},
                    false});
  auto sent = run("chat_send", {{"conversation", id}, {"text", "hi"}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::istringstream lines(sent.out);
  std::vector<std::string> out;
  std::string answer;
  for (std::string line; std::getline(lines, line);) {
    // After the loop this holds the last line printed. That it turns out to be {} shows that no
    // event followed the answer.
    answer = line;
    // Other events of the shell (a server's status) may come between.
    if (nlohmann::json::parse(line).value("type", "") == "chat") out.push_back(line);
  }
  ASSERT_EQ(out.size(), 2u) << sent.out;
  // Keys are printed in sorted order, so the whole line can be compared as text.
  EXPECT_EQ(out[0], R"({"conversation":")" + id + R"(","step":{"kind":"text","text":"Hello"},"type":"chat"})");
  EXPECT_EQ(nlohmann::json::parse(out[1])["step"]["kind"], "done");
  EXPECT_EQ(answer, "{}");
}
