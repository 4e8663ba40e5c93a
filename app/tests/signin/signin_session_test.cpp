// Sign-in sessions in-process: the real terminal end to end (the fake runs
// the provider's stand-in under a pseudo-terminal), the browser's callback
// through curl, the pane commands, the relay's frame rules against scripted
// servers, and the ways signin_open fails.
#include "app/signin/callback.hpp"
#include "app/signin/open.hpp"
#include "app/signin/sessions.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "app/tests/signin/signin_fixture.hpp"

#include <arpa/inet.h>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <system_error>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::signin;
using tarnelo::app::testing::SigninFixture;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeWebSocket;
using tarnelo::testing::Fault;
using tarnelo::testing::run_process;
using tarnelo::testing::SigninBehaviour;
using tarnelo::testing::WsMessage;
using namespace std::chrono_literals;

namespace {

// Folds success and failure into one string, so a test can compare a whole result at once:
// {"ok":true,"status":200} for a value, "not_found: no such sign-in session" for an error. The
// comparisons are exact, so rewording an error message or adding a member to a reply breaks them.
std::string outcome(const ShellResult<nlohmann::json>& r) {
  if (r) return r->dump();
  return std::string(tarnelo::contracts::error_code_word(r.error().code)) + ": " + r.error().message;
}

std::string b64(std::string_view text) {
  return tarnelo::base::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The listening sockets on `port` as ss shows them.
std::set<std::string> listening_on(std::uint16_t port) {
  // The options ask for listening TCP sockets, with numeric addresses and no header line, which is
  // why the first line read is already a socket.
  auto r = run_process({"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(port)});
  std::set<std::string> out;
  std::istringstream lines(r.out);
  std::string state, recv, send, local;
  // The local address is the fourth column. The rest of the line must be thrown away, or the peer
  // column would be read as the next socket's state.
  while (lines >> state >> recv >> send >> local) {
    out.insert(local);
    std::string rest;
    std::getline(lines, rest);
  }
  return out;
}

// Whether this machine has an IPv6 loopback to listen on.
bool ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is zero from the value initialisation, so the kernel picks a free one and the bind
  // can't collide with a port in use. It then fails mainly where the address ::1 does not exist.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// One session goes through all the steps, and their order counts: the browser's callback uses up
// the listener, so the refused connection is checked after it, and the program's exit removes the
// session, so it comes last.
TEST(SigninSession, TheRealTerminalEndToEnd) {
  SigninFixture f;
  f.add_account();
  std::string session = f.open(120, 30);
  // A ULID is written with 26 characters. The parse then checks that they form one.
  ASSERT_EQ(session.size(), 26u);
  EXPECT_TRUE(tarnelo::contracts::parse_ulid(session));

  // The pane's size is the fake's first frame, and the program sees it.
  ASSERT_TRUE(f.signin->wait_frame([](const WsMessage&) { return true; }, 10s));
  EXPECT_EQ(f.signin->frames().front().data, R"({"cols":120,"rows":30,"type":"resize"})");
  EXPECT_TRUE(f.wait_output(session, "size 120x30")) << f.output(session);

  auto url = f.wait_event(session, "url");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["listening"], true);
  // The port is read from the address the program printed, with the same function that decides
  // whether to listen, so the checks below look at the port the browser would be sent to.
  auto port = find_redirect_uri((*url)["url"].get<std::string>());
  ASSERT_TRUE(port);
  std::string p = std::to_string(*port);
  std::set<std::string> expected{"127.0.0.1:" + p};
  // The name localhost can resolve to either family, so both loopbacks are expected where IPv6
  // exists. Comparing whole sets also rules out a socket on a wildcard address.
  if (ipv6_loopback()) expected.insert("[::1]:" + p);
  EXPECT_EQ(listening_on(*port), expected);

  // Typed bytes come back as the terminal echoes them, byte for byte.
  ASSERT_TRUE(f.wait_output(session, (*url)["url"].get<std::string>()));
  std::size_t before = f.output(session).size();
  ASSERT_EQ(outcome(f.run("signin_write", {{"session", session}, {"dataBase64", b64("hello\r")}})), "{}");
  EXPECT_TRUE(f.wait_output(session, "hello\r"));
  // "hello\r" is six bytes, and they must start exactly at the mark, so other output in front of
  // the echo or a translated carriage return fails here.
  EXPECT_EQ(f.output(session).substr(before, 6), "hello\r");

  ASSERT_EQ(outcome(f.run("signin_resize", {{"session", session}, {"cols", 100}, {"rows", 40}})), "{}");
  EXPECT_TRUE(f.wait_output(session, "size 100x40"));

  // The blanks, the tab and the newline around the code are trimmed before it is sent; the server
  // gets just "c0de-42".
  ASSERT_EQ(outcome(f.run("signin_code", {{"session", session}, {"code", " \t c0de-42\n"}})), "{}");
  ASSERT_TRUE(f.signin->wait_codes(1, 10s));
  EXPECT_EQ(f.signin->codes(), std::vector<std::string>{"c0de-42"});

  // The browser comes back with the right state: the exact page, then the
  // event, and the listener is gone.
  std::string target = "http://127.0.0.1:" + p + "/callback?code=abc&state=st-7f3a9c";
  auto curl = run_process({"/usr/bin/curl", "-s", "-i", "--max-time", "30", target});
  // With -i curl prints the head as well, so this compares the whole answer, status line and
  // Content-Length included.
  EXPECT_EQ(curl.out, http_answer(200, "OK", signin_page_html({{"status", 200}}).second));
  auto callback = f.wait_event(session, "callback");
  ASSERT_TRUE(callback);
  // Comparing the full dump shows that the event carries nothing beyond these five members; the
  // code and the state from the address are not passed on to the pane.
  EXPECT_EQ(callback->dump(),
            nlohmann::json({{"kind", "callback"}, {"ok", true}, {"session", session}, {"status", 200}, {"type", "signin"}})
                .dump());
  auto again = run_process({"/usr/bin/curl", "-s", "-i", "--max-time", "10", target});
  EXPECT_EQ(again.exit_code, 7) << again.out;  // could not connect

  // The program exits with 3: one exit event, and the session is gone.
  ASSERT_EQ(outcome(f.run("signin_write", {{"session", session}, {"dataBase64", b64("quit 3\r")}})), "{}");
  auto exit = f.wait_event(session, "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 3);
  // Empty data passes the base64 check, so this error can only come from the lookup.
  EXPECT_EQ(outcome(f.run("signin_write", {{"session", session}, {"dataBase64", ""}})),
            "not_found: no such sign-in session");
  // Gives a second exit event time to arrive. Counting straight away would miss a late duplicate.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.events_of(session, "exit").size(), 1u);
}

// Blanks at the ends and leading question marks are dropped from the pasted text, and the rest
// goes to the server unjudged. With a wrong state the command itself still succeeds: the refusal,
// status 400, is in the value it returns.
TEST(SigninSession, APastedAddressIsHandedOverAndTheServerJudgesIt) {
  SigninFixture f;
  f.add_account();
  std::string session = f.open();
  ASSERT_TRUE(f.wait_event(session, "url"));
  EXPECT_EQ(outcome(f.run("signin_callback", {{"session", session}, {"query", " ??code=abc&state=st-7f3a9c "}})),
            R"({"ok":true,"status":200})");
  EXPECT_EQ(outcome(f.run("signin_callback", {{"session", session}, {"query", "code=abc&state=other"}})),
            R"({"error":"the state does not match","ok":false,"status":400})");
  // Pasting does not use up the browser's one answer.
  auto url = f.wait_event(session, "url");
  std::string p = std::to_string(*find_redirect_uri((*url)["url"].get<std::string>()));
  // The -o and -w options leave only the status code in the output. The listener still answers
  // here, after two pasted queries.
  auto curl = run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                           "http://localhost:" + p + "/callback?code=abc&state=st-7f3a9c"});
  EXPECT_EQ(curl.out, "200");
  EXPECT_EQ(outcome(f.run("signin_close", {{"session", session}})), "{}");
  EXPECT_TRUE(f.wait_event(session, "exit"));
}

// The session id is well formed but never registered. A bad_request therefore shows that an
// argument was refused before the lookup, and a not_found that the arguments had passed.
TEST(SigninSession, ArgumentChecksComeBeforeTheLookup) {
  SigninFixture f;
  const std::string nobody = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string expected;
  };
  // Base64 must be padded, without line breaks and in the standard alphabet, not the one with -
  // and _. Unused bits must be zero: in "aGl=" three characters carry 18 bits for two bytes, and
  // the l leaves one of the two spare bits set, where the k of "aGk=" leaves none. A code is
  // measured after trimming, so 4096 characters between blanks pass and 4097 do not. Control
  // characters inside it are refused; inner blanks and accented letters are fine.
  const std::vector<Case> cases = {
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGk"}}, "bad_request: dataBase64 is not base64"},
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGk-"}}, "bad_request: dataBase64 is not base64"},
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGk_"}}, "bad_request: dataBase64 is not base64"},
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGVs\nbG8="}}, "bad_request: dataBase64 is not base64"},
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGl="}}, "bad_request: dataBase64 is not base64"},
      {"signin_write", {{"session", nobody}, {"dataBase64", "aGk="}}, "not_found: no such sign-in session"},
      {"signin_write", {{"session", nobody}, {"dataBase64", ""}}, "not_found: no such sign-in session"},
      {"signin_resize", {{"session", nobody}, {"cols", 0}, {"rows", 5}}, "bad_request: a terminal has at least one column and row"},
      {"signin_resize", {{"session", nobody}, {"cols", 65535}, {"rows", 1}}, "not_found: no such sign-in session"},
      {"signin_code", {{"session", nobody}, {"code", " \u3000 "}}, "bad_request: that is not a sign-in code"},
      {"signin_code", {{"session", nobody}, {"code", "ab\tcd"}}, "bad_request: that is not a sign-in code"},
      {"signin_code", {{"session", nobody}, {"code", "ab\u0085cd"}}, "bad_request: that is not a sign-in code"},
      {"signin_code", {{"session", nobody}, {"code", std::string(4097, 'x')}}, "bad_request: that is not a sign-in code"},
      {"signin_code", {{"session", nobody}, {"code", " " + std::string(4096, 'x') + " "}}, "not_found: no such sign-in session"},
      {"signin_code", {{"session", nobody}, {"code", "caf\u00e9 42"}}, "not_found: no such sign-in session"},
      {"signin_callback", {{"session", nobody}, {"query", " ?? "}}, "bad_request: that address has no sign-in code"},
      {"signin_callback", {{"session", nobody}, {"query", "? ?"}}, "not_found: no such sign-in session"},
      {"signin_close", {{"session", nobody}}, "{}"},
      {"signin_close", {{"session", nobody}}, "{}"},
      {"signin_end", {{"server", "ftp://x"}, {"id", "a/b"}}, "bad_request: invalid provider id: a/b"},
      {"signin_end", {{"server", "HTTP://x"}, {"id", "claude"}}, "bad_request: a server URL starts with http:// or https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(f.run(c.command, c.args)), c.expected) << c.command << " " << c.args;
  // 65536 does not fit in 16 bits, so it is refused while the arguments are read, before the check
  // for zero. Only the first 23 characters are compared, the length of the expected prefix.
  EXPECT_EQ(outcome(f.run("signin_resize", {{"session", nobody}, {"cols", 65536}, {"rows", 1}})).substr(0, 23),
            "bad_request: arguments:");
}

TEST(SigninSession, SigninEndSendsOneDeleteToTheBareUrl) {
  SigninFixture f;
  f.add_account();
  // The blanks and all three trailing slashes must go before the path is appended, or the target
  // checked below would begin with extra slashes.
  EXPECT_EQ(outcome(f.run("signin_end", {{"server", " " + f.server->base_url() + "/// "}, {"id", "claude"}})), "{}");
  EXPECT_EQ(f.signin->ended(), std::vector<std::string>{"claude"});
  // The fake files requests under the route's pattern; the target holds the path that was really
  // sent.
  auto deletes = f.server->requests("DELETE", "/api/v1/providers/{id}/signin");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/v1/providers/claude/signin");
  // No token for a server: nothing is sent.
  EXPECT_EQ(outcome(f.run("signin_end", {{"server", "http://127.0.0.1:1"}, {"id", "claude"}})),
            "unauthorized: no session on http://127.0.0.1:1");
}

// The failures come in a fixed order: the server URL, the token, the provider id, then the
// server's own answer. Each step below passes the checks already shown and fails the next one.
TEST(SigninSession, OpenFailsInItsOrder) {
  SigninFixture f;
  const std::string url = f.server->base_url();
  auto open = [&](const std::string& server, const std::string& id) {
    return outcome(f.run("signin_open", {{"server", server}, {"id", id}, {"cols", 0}, {"rows", 0}}));
  };
  EXPECT_EQ(open("ftp://" + url.substr(7), "claude"), "bad_request: a server URL starts with http:// or https://");
  // Without an account the missing token is reported first, and the long id is not mentioned.
  EXPECT_EQ(open(url, std::string(65, 'a')), "unauthorized: no session on " + url);
  // Failures found locally cost no request. The count is taken again after the bad ids, when a
  // token exists and a request would have been possible.
  EXPECT_EQ(f.server->request_count(), 0u);
  f.add_account();
  EXPECT_EQ(open(url, "a/b"), "bad_request: invalid provider id: a/b");
  EXPECT_EQ(open(url, ""), "bad_request: invalid provider id: ");
  EXPECT_EQ(f.server->request_count(), 0u);

  // An error body in the API's own shape keeps its code and message. The HTML page of the second
  // fault has neither, so the error becomes internal and names just the status.
  auto refuse = f.server->add_fault("GET", "/api/v1/providers/{id}/signin",
                                    Fault::answer(403, R"({"error":{"code":"forbidden","message":"not your provider"}})"));
  EXPECT_EQ(open(url, "claude"), "forbidden: not your provider");
  // The first fault has to go before the second is added, so that only one of them can answer this
  // route.
  f.server->remove_fault(refuse);
  f.server->add_fault("GET", "/api/v1/providers/{id}/signin",
                      Fault::answer(502, "<html><body>Bad gateway</body></html>", "text/html"));
  EXPECT_EQ(open(url, "claude"), "internal: the server answered 502");
  f.server->clear_faults();

  // Size 0×0 is the pane's business; it goes out unchanged. Trailing
  // slashes and blanks around the URL are dropped.
  auto r = f.run("signin_open", {{"server", " " + url + "/// "}, {"id", "claude"}, {"cols", 0}, {"rows", 0}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(f.signin->wait_frame([](const WsMessage&) { return true; }, 10s));
  // The refused attempts never became a websocket, so the first frame recorded belongs to this
  // open.
  EXPECT_EQ(f.signin->frames().front().data, R"({"cols":0,"rows":0,"type":"resize"})");
  EXPECT_EQ(f.server->requests().back().target, "/api/v1/providers/claude/signin");
}

TEST(SigninSession, AWrongAcceptIsAnUnreachableServer) {
  SigninFixture f;
  // A server that answers the upgrade with a made-up Sec-WebSocket-Accept.
  std::uint16_t port = 0;
  // The port goes in as zero and comes back as the one the listener got.
  int fd = tarnelo::testing::loopback_listener(port);
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buffer[4096];
    std::string head;
    // A request head ends with an empty line and may arrive in pieces, so the text is collected
    // until that line is there or the client goes away.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::recv(c, buffer, sizeof buffer, 0);
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // This server is not the fixture's, so the token is put into the keychain directly, under
  // "token:" and the exact URL. Without it the open would stop at unauthorized and never connect.
  ASSERT_TRUE(f.state->keychain->set("token:" + url, "tok"));
  auto r = f.run("signin_open", {{"server", url}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  // After its answer the thread waits in recv, so the join returns once the client has sent
  // something or dropped the connection.
  server.join();
  ::close(fd);
  ASSERT_FALSE(r);
  // Only the fixed 43 characters are compared; what follows them is the detail of the failed
  // handshake.
  EXPECT_EQ(outcome(r).substr(0, 43), "unavailable: the server cannot be reached: ") << outcome(r);
}

TEST(SigninSession, SelfSignedOnlyWithInsecureTlsExactlyOne) {
  SigninFixture f({.tls = true});
  f.add_account();
  auto open = [&] {
    return f.run("signin_open", {{"server", f.server->base_url()}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  };
  // Being set is not enough: every value but exactly "1" keeps the certificate check on, the empty
  // one included. The variable is read anew for each open, since one fixture sees all the values.
  for (const char* value : {"true", "yes", "01", ""}) {
    ::setenv("TARNELO_INSECURE_TLS", value, 1);
    auto r = open();
    EXPECT_EQ(outcome(r).substr(0, 43), "unavailable: the server cannot be reached: ") << value;
  }
  ::setenv("TARNELO_INSECURE_TLS", "1", 1);
  // The variable is unset before the result is asserted. A failing assertion leaves the test at
  // once and would otherwise hand the setting on to later tests in this process.
  auto r = open();
  ::unsetenv("TARNELO_INSECURE_TLS");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(f.wait_event(r->value("session", ""), "url"));
}

TEST(SigninSession, PingsAreAnsweredAndJunkIsIgnored) {
  SigninFixture f;
  f.add_account();
  // The behaviour is set before the open, because the connection starts sending as soon as it is
  // up.
  f.signin->set_behaviour(SigninBehaviour{.pings_and_junk = true});
  std::string session = f.open();
  auto url = f.wait_event(session, "url");
  ASSERT_TRUE(url);
  EXPECT_EQ(f.events_of(session, "url").size(), 1u);  // the one with a text url
  // A pong must carry the payload of the ping it answers, which is why the text is compared and
  // not just the number of pongs.
  EXPECT_EQ(f.signin->pongs(), std::vector<std::string>{"are-you-there"});
}

TEST(SigninSession, AServerGoneMidSessionEndsItWithoutACode) {
  SigninFixture f;
  f.add_account();
  f.signin->set_behaviour(SigninBehaviour{.close_after_url = true});
  std::string session = f.open();
  auto exit = f.wait_event(session, "exit");
  ASSERT_TRUE(exit);
  // No exit frame came, so the code is null and not 0, which would read as a successful exit.
  EXPECT_TRUE((*exit)["code"].is_null());
  EXPECT_EQ(outcome(f.run("signin_resize", {{"session", session}, {"cols", 1}, {"rows", 1}})),
            "not_found: no such sign-in session");
}

TEST(SigninSession, CloseSendsACloseFrameAndEndsTheSession) {
  SigninFixture f;
  f.add_account();
  // A silent server sends nothing that could end a session, so the exit below can only come from
  // the close.
  f.signin->set_behaviour(SigninBehaviour{.silent = true});
  std::string a = f.open();
  std::string b = f.open();
  EXPECT_NE(a, b);
  ASSERT_TRUE(f.signin->wait_open_sessions(2, 10s));
  EXPECT_EQ(outcome(f.run("signin_close", {{"session", a}})), "{}");
  // Closing twice gives the same answer, whether or not the relay has already taken the session
  // away.
  EXPECT_EQ(outcome(f.run("signin_close", {{"session", a}})), "{}");
  auto exit = f.wait_event(a, "exit");
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["code"].is_null());
  // One connection left of two shows that the first was really closed on the server's side and
  // that the second was not touched.
  ASSERT_TRUE(f.signin->wait_open_sessions(1, 10s));
  // The other one runs on.
  EXPECT_EQ(outcome(f.run("signin_write", {{"session", b}, {"dataBase64", "eA=="}})), "{}");
  // Typed bytes travel as a binary frame, while control messages such as the resize are text. The
  // predicate checks both the kind and the content.
  EXPECT_TRUE(f.signin->wait_frame([](const WsMessage& m) { return !m.text && m.data == "x"; }, 10s));
  // The shell's close-all ends it too.
  signin_sessions_close_all(*sessions_of(*f.state), f.state->signin_tasks);
  EXPECT_TRUE(f.wait_event(b, "exit"));
  EXPECT_TRUE(f.signin->wait_open_sessions(0, 10s));
}

TEST(SigninSession, TheStateEndsItsSessionsWhenItGoes) {
  SigninFixture f;
  f.add_account();
  std::string session = f.open();
  auto url = f.wait_event(session, "url");
  ASSERT_TRUE(url);
  ASSERT_EQ((*url)["listening"], true);
  auto port = find_redirect_uri((*url)["url"].get<std::string>());
  ASSERT_TRUE(port);
  ASSERT_FALSE(listening_on(*port).empty());
  ASSERT_TRUE(f.signin->wait_open_sessions(1, 10s));

  // The test's handle is the last one (the load's own start work may hold it
  // a moment), so the state ends right here, on this thread.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (f.state.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // The reset below destroys the state only if this is the last reference. With another holder it
  // would merely drop one, and the checks after it would look at a live session.
  ASSERT_EQ(f.state.use_count(), 1);
  // This copy keeps the registry alive beyond the state, so the lookup after the reset still has
  // something to look in.
  const std::shared_ptr<SessionRegistry> sessions = sessions_of(*f.state);
  f.state.reset();

  // Joined, not merely asked: the session had ended by the time it was gone.
  auto exits = f.events_of(session, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_TRUE(exits[0]["code"].is_null());
  auto found = signin_session_lookup(*sessions, session);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "no such sign-in session");
  EXPECT_TRUE(listening_on(*port).empty()) << "the callback listener went with it";
  // This one does wait, because the server notices the closed connection on its own side and in
  // its own time.
  EXPECT_TRUE(f.signin->wait_open_sessions(0, 10s)) << "the server's end sees the connection close";
}

// A server scripted frame by frame, for the relay's rules.
struct Scripted {
  SigninFixture f;
  std::function<void(FakeWebSocket&)> script;
  Scripted() {
    f.server->ws_route("/api/v1/providers/{id}/signin", [this](FakeWebSocket& ws) {
      (void)ws.read(5s);  // the resize
      script(ws);
    });
    f.add_account();
  }
};

// Each script sends an exit frame with code 7 first and then the one under test. The expected
// value is always that of the second frame, so the last frame counts, and an unfit code replaces
// the 7 with null rather than leaving it. The event comes once, after the socket has closed.
TEST(SigninRelay, ExitCodesPassOnlyAsSigned64BitIntegers) {
  struct Case {
    std::string code;
    nlohmann::json expected;
  };
  // 9223372036854775807 is the largest signed 64-bit value, so the number one above it becomes
  // null. 1e2 is a whole number in value, but JSON parsing makes it a float.
  const std::vector<Case> cases = {
      {"0", 0},   {"-5", -5}, {"1.5", nullptr}, {"\"1\"", nullptr}, {"", nullptr}, {"9223372036854775808", nullptr},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"1e2", nullptr},
  };
  Scripted s;
  for (const auto& c : cases) {
    s.script = [&](FakeWebSocket& ws) {
      ws.send_text(R"({"type":"exit","code":7})");
      // The code is pasted in as raw JSON, so a quoted 1 stays a string and 1.5 a float. An empty
      // code stands for a frame without that member.
      ws.send_text(c.code.empty() ? R"({"type":"exit"})" : R"({"type":"exit","code":)" + c.code + "}");
      ws.close();
    };
    std::string session = s.f.open();
    auto exit = s.f.wait_event(session, "exit");
    ASSERT_TRUE(exit) << c.code;
    EXPECT_EQ((*exit)["code"], c.expected) << c.code;
  }
}

// A callbackResult carries no id, so order is all that ties it to a request. The script holds back
// both answers until both queries are there and returns each query as the error, which shows each
// caller whose answer it got.
TEST(SigninRelay, CallbackResultsGoToTheOldestPendingRequest) {
  Scripted s;
  std::mutex m;
  std::condition_variable cv;
  int callbacks = 0;
  s.script = [&](FakeWebSocket& ws) {
    ws.send_text(R"({"type":"callbackResult","status":299})");  // nobody waits: dropped
    ws.send_text(R"({"type":"url","url":"https://a.test/"})");     // shows it was read
    std::vector<std::string> queries;
    while (queries.size() < 2) {
      auto frame = ws.read(10s);
      if (!frame) return;
      auto j = nlohmann::json::parse(frame->data, nullptr, false);
      // Other frames on the connection are skipped, so only callbacks count towards the two.
      if (j.value("type", "") != "callback") continue;
      queries.push_back(j["query"]);
      {
        std::lock_guard l(m);
        ++callbacks;
      }
      cv.notify_all();
    }
    ws.send_text(nlohmann::json{{"type", "callbackResult"}, {"status", 201}, {"error", queries[0]}}.dump());
    ws.send_text(nlohmann::json{{"type", "callbackResult"}, {"status", 502}, {"error", queries[1]}}.dump());
    (void)ws.wait_closed(20s);
  };
  std::string session = s.f.open();
  // The url event shows that the stray result in front of it has been read. If a callback were
  // sent earlier, that 299 could be taken for its answer.
  ASSERT_TRUE(s.f.wait_event(session, "url"));
  std::string first, second;
  std::thread a([&] { first = outcome(s.f.run("signin_callback", {{"session", session}, {"query", "q=1"}})); });
  {
    std::unique_lock l(m);
    // The second request starts only after the server has the first, which fixes which one is the
    // oldest.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return callbacks == 1; }));
  }
  std::thread b([&] { second = outcome(s.f.run("signin_callback", {{"session", session}, {"query", "q=2"}})); });
  a.join();
  b.join();
  EXPECT_EQ(first, R"({"error":"q=1","ok":true,"status":201})");
  EXPECT_EQ(second, R"({"error":"q=2","ok":false,"status":502})");
  (void)s.f.run("signin_close", {{"session", session}});
}

TEST(SigninRelay, AnEndedSessionClosesWaitingReplies) {
  Scripted s;
  // The script returns as soon as a callback frame arrives, so the connection closes while the
  // request is still waiting. The caller then hears that the session has ended, which differs from
  // the message for an unknown id.
  s.script = [&](FakeWebSocket& ws) {
    for (;;) {
      auto frame = ws.read(10s);
      if (!frame) return;
      if (frame->data.find("callback") != std::string::npos) return;  // and the socket closes
    }
  };
  std::string session = s.f.open();
  EXPECT_EQ(outcome(s.f.run("signin_callback", {{"session", session}, {"query", "code=1"}})),
            "not_found: the sign-in session has ended");
}

TEST(SigninRegistry, CloseAllReturnsAtOnceWithAFullChannel) {
  SessionRegistry sessions;
  auto channel = std::make_shared<SessionChannel>(kSessionChannelCapacity);
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  ASSERT_TRUE(signin_session_register(sessions, id, channel));
  // Fills the channel, so that close_all finds no room for its Close and has to leave the sending
  // to a waiter.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(channel->try_send(PaneInput{}));
  tarnelo::platform::runtime::TaskGroup waiters;
  auto start = std::chrono::steady_clock::now();
  signin_sessions_close_all(sessions, waiters);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The size is unchanged: no input was pushed out to make room for the Close.
  EXPECT_EQ(channel->size(), 64u);
  EXPECT_EQ(waiters.size(), 1u) << "the waiter is a task of the group it was given";
  // The Close is queued as soon as the relay takes one.
  ASSERT_TRUE(channel->try_recv());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (channel->size() < 64 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  std::optional<PaneMessage> last;
  while (auto m = channel->try_recv()) last = std::move(m);
  // The channel keeps its order, so the Close, queued last, comes out last, behind the inputs that
  // were already waiting.
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<PaneClose>(*last));
  // Looked up exactly as registered.
  EXPECT_TRUE(signin_session_lookup(sessions, id));
  // Close_all leaves the entry in the registry, so the id is still found until it is removed
  // below. The lookup does not fold case, although a ULID means the same in either.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(signin_session_lookup(sessions, lower).error().message, "no such sign-in session");
  signin_session_remove(sessions, id);
  EXPECT_FALSE(signin_session_lookup(sessions, id));
}

// A waiter for a channel that nobody drains ends with its group: the
// group's stop ends the wait, and the group joins it.
TEST(SigninRegistry, TheWaiterOfAChannelNobodyReadsEndsWithItsGroup) {
  SessionRegistry sessions;
  auto channel = std::make_shared<SessionChannel>(kSessionChannelCapacity);
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAX";
  ASSERT_TRUE(signin_session_register(sessions, id, channel));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(channel->try_send(PaneInput{}));
  tarnelo::platform::runtime::TaskGroup waiters;
  signin_sessions_close_all(sessions, waiters);
  ASSERT_EQ(waiters.size(), 1u);
  // Nothing is ever taken from this channel, so no free slot can end the wait; only the stop can.
  // If the waiter ignored it, the join would hang here.
  waiters.stop_and_join();
  EXPECT_EQ(waiters.size(), 0u);
  EXPECT_EQ(channel->size(), 64u) << "no Close was queued after the stop";
  signin_session_remove(sessions, id);
}

TEST(SigninSession, SecretsReachNoLogLine) {
  SigninFixture f;
  f.add_account();
  // The lowest level is let through, so that even the most detailed lines are searched. The filter
  // and the file are in place before the session opens, and stderr is switched off so that the
  // trace does not flood the test's output.
  tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value("trace"));
  tarnelo::log::set_stderr_enabled_for_tests(false);
  tarnelo::log::install_log_file(f.dir.path());
  const std::string typed = "typed-Zq81", code = "code-Yx72", query = "code=Wv63&state=st-7f3a9c";
  std::string session = f.open();
  auto url = f.wait_event(session, "url");
  ASSERT_TRUE(url);
  ASSERT_EQ(outcome(f.run("signin_write", {{"session", session}, {"dataBase64", b64(typed + "\r")}})), "{}");
  ASSERT_EQ(outcome(f.run("signin_code", {{"session", session}, {"code", code}})), "{}");
  ASSERT_TRUE(f.signin->wait_codes(1, 10s));
  std::string p = std::to_string(*find_redirect_uri((*url)["url"].get<std::string>()));
  // The secrets go by every way in: typed bytes, the code command, the browser's callback and,
  // below, the pasted query.
  auto curl = run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "30", "http://127.0.0.1:" + p + "/callback?" + query});
  ASSERT_TRUE(f.wait_event(session, "callback"));
  EXPECT_EQ(outcome(f.run("signin_callback", {{"session", session}, {"query", query}})), R"({"ok":true,"status":200})");
  ASSERT_EQ(outcome(f.run("signin_close", {{"session", session}})), "{}");
  ASSERT_TRUE(f.wait_event(session, "exit"));
  // This line proves that the log really reached the file. Without it an empty or absent file
  // would pass the search for secrets.
  tarnelo::log::debug("signin", "the test's own line");
  tarnelo::log::remove_log_file();
  tarnelo::log::set_stderr_enabled_for_tests(true);
  std::string logged = tarnelo::base::read_file(f.dir.path() / "logs" / "tarnelo.log").value_or("");
  EXPECT_NE(logged.find("the test's own line"), std::string::npos);
  // Of the query only the code's value is searched for; it stands for the query as it came from
  // the browser and from the paste.
  for (const auto& secret : {typed, code, std::string("Wv63")}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(SigninRelay, EachUrlFrameReplacesTheListener) {
  Scripted s;
  const std::uint16_t port = tarnelo::testing::unused_loopback_port();
  const std::string first = "https://a.test/x?redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Fcallback";
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  // Lets the script wait for the test. It returns false after ten seconds, so a test that stopped
  // early does not hold the server's side for ever.
  auto wait_step = [&](int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return step >= n; });
  };
  s.script = [&](FakeWebSocket& ws) {
    ws.send_text(nlohmann::json{{"type", "url"}, {"url", first}}.dump());
    if (!wait_step(1)) return;
    // A url that is no string gives no event and leaves the listener alone. The next frame is a
    // proper address whose path ends in a slash, so it is reported with listening false.
    ws.send_text(R"({"type":"url","url":42})");
    ws.send_text(R"({"type":"url","url":"https://a.test/x?redirect_uri=http://localhost:1/callback/"})");
    (void)ws.wait_closed(20s);
  };
  std::string session = s.f.open();
  auto url = s.f.wait_event(session, "url");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)["url"], first);
  EXPECT_EQ((*url)["listening"], true);
  auto ask = [&] {
    return run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "http://127.0.0.1:" + std::to_string(port) + "/nothing"});
  };
  // Any HTTP answer shows that something listens on the port. The script keeps its next frames
  // back until step 1, so the first listener can't be replaced before this request.
  EXPECT_EQ(ask().out, "404");
  {
    std::lock_guard l(m);
    // The step is changed under the lock; otherwise the waiter could check it, miss the
    // notification and sleep until its time is up.
    step = 1;
  }
  cv.notify_all();
  auto second = s.f.wait_event(session, "url", [](const nlohmann::json& e) { return e["listening"] == false; });
  ASSERT_TRUE(second);
  // Three url frames were sent, and two events came of them.
  EXPECT_EQ(s.f.events_of(session, "url").size(), 2u);  // the number was no address
  // The first listener lets its port go.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (ask().exit_code == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Exit code 7 is curl's refused connection. The loop above allows for the moment between the
  // event and the closing of the old socket.
  EXPECT_EQ(ask().exit_code, 7);
  (void)s.f.run("signin_close", {{"session", session}});
}

// A second address naming the same redirect port gets a listener on it: the
// old one gives the port back before the new one binds, and the new one is
// the one answering (it knows only the second address's state).
TEST(SigninRelay, ASecondAddressWithTheSamePortListensAgain) {
  Scripted s;
  const std::string port = std::to_string(tarnelo::testing::unused_loopback_port());
  auto address = [&](const std::string& state) {
    return "https://a.test/x?state=" + state + "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fcallback";
  };
  s.script = [&](FakeWebSocket& ws) {
    // Both addresses go out back to back, so the second asks for the port while the first listener
    // is barely up.
    ws.send_text(nlohmann::json{{"type", "url"}, {"url", address("one")}}.dump());
    ws.send_text(nlohmann::json{{"type", "url"}, {"url", address("two")}}.dump());
    (void)ws.wait_closed(20s);
  };
  std::string session = s.f.open();
  // The two events differ only in their address, so the predicate has to compare the whole of it.
  auto second = s.f.wait_event(session, "url", [&](const nlohmann::json& e) { return e["url"] == address("two"); });
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["listening"], true);
  auto first = s.f.events_of(session, "url");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["listening"], true);
  auto callback = run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "http://127.0.0.1:" + port + "/callback?code=1&state=one"});
  // The first listener would have taken state "one". The 404 shows that the second one answers,
  // since it refuses any state but its own.
  EXPECT_EQ(callback.out, "404");
  (void)s.f.run("signin_close", {{"session", session}});
}

// A server that takes the close frame and never answers it: the session
// still ends at once, and the close frame went out.
TEST(SigninSession, CloseEndsAtOnceWhenThePeerNeverAnswersTheCloseFrame) {
  SigninFixture f;
  std::uint16_t port = 0;
  int fd = tarnelo::testing::loopback_listener(port);
  ASSERT_GE(fd, 0);
  std::mutex m;
  std::condition_variable cv;
  // This flag and the received bytes are shared with the server thread and are touched only under
  // the mutex.
  bool done = false;
  std::string received;
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string key;
    std::istringstream lines(head);
    // The key is the text after the 19 characters of the header's name, up to the carriage return,
    // which getline leaves at the end of the line.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19, line.find('\r') - 19);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    // The accept value must match the client's key or the open would fail, so it is worked out
    // with Beast's own helper.
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Reads what comes, answers nothing, and holds the connection open.
    for (;;) {
      // The poll gives up after 100 ms, so the loop gets to look at the flag even when nothing
      // arrives.
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard l(m);
        received.append(buffer, static_cast<std::size_t>(n));
      }
      std::lock_guard l(m);
      if (done) break;
    }
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(f.state->keychain->set("token:" + url, "tok"));
  auto opened = f.run("signin_open", {{"server", url}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened) << outcome(opened);
  const std::string session = (*opened)["session"];

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(f.run("signin_close", {{"session", session}})), "{}");
  // The wait is longer than the 15 s allowed below, so a session that ends late is reported as too
  // slow and not as one that never ended.
  auto exit = f.wait_event(session, "exit", {}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(exit);
  // The peer would have been waited for 30 s.
  EXPECT_LT(took, 15s);
  EXPECT_EQ(outcome(f.run("signin_resize", {{"session", session}, {"cols", 1}, {"rows", 1}})),
            "not_found: no such sign-in session");

  // The frames the server got, masked as a client's are: the size, then a close.
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<std::uint8_t> opcodes;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard l(m);
      // The bytes are parsed again from the start each time, because more may have come in since
      // the last look.
      opcodes.clear();
      for (std::size_t at = 0; at + 2 <= received.size();) {
        // The low seven bits of the second byte are the payload's length, which holds for payloads
        // under 126 bytes. The size frame has 37 bytes of text, so with 2 bytes of head and 4 of
        // mask the next frame starts at byte 43.
        const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(received[at + 1]) & 0x7f);
        opcodes.push_back(static_cast<std::uint8_t>(received[at]) & 0x0f);
        at += 2 + 4 + length;
      }
    }
    if (opcodes.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Opcode 1 is a text frame and 8 a close. Nothing may stand between the two.
  EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{0x1, 0x8}));
  {
    std::lock_guard l(m);
    // The flag lets the server thread leave its loop, so it has to be set before the join.
    done = true;
  }
  server.join();
  ::close(fd);
}

// A relay task that cannot start leaves no session behind: the entry goes,
// and with it the socket.
TEST(SigninSession, ARelayThatCannotStartLeavesNoSession) {
  StateSeams seams;
  // Throws what std::thread throws when the system has no thread to give. By then the server has
  // accepted the websocket, so there is a connection to give back as well as an entry.
  seams.relay_spawner = [](tarnelo::platform::runtime::TaskGroup&, std::function<void(std::stop_token)>) {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  };
  SigninFixture f({}, std::move(seams));
  f.add_account();
  auto r = f.run("signin_open", {{"server", f.server->base_url()}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  // Only the beginning is compared, because std::system_error adds the system's own text for the
  // error code behind "no thread".
  EXPECT_EQ(outcome(r).rfind("internal: the sign-in session could not start: no thread", 0), 0u) << outcome(r);
  EXPECT_EQ(signin_session_count(*sessions_of(*f.state)), 0u);
  // The server's count shows that the socket was closed too; an empty registry alone would not
  // tell.
  EXPECT_TRUE(f.signin->wait_open_sessions(0, 10s));
}
