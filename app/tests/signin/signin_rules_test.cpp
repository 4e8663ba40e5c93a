// The sign-in's pure rules: which sign-in addresses get a loopback listener,
// the page and head the browser gets for each reply, and how a reply's
// members count.
#include "app/signin/callback.hpp"
#include "app/signin/sessions.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::app::signin;

namespace {

// Every query case goes behind one fixed https host and path, so a case spells only what follows
// the question mark, a fragment included: address("a=1#state=x") ends in "?a=1#state=x".
std::string address(const std::string& query) { return "https://auth.example.test/authorize?" + query; }

}  // namespace

TEST(SigninRules, FindRedirectUriOnlyForAnExactLoopbackCallback) {
  struct Case {
    std::string query;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"a=1&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=x", 54545},
      {"redirect_uri=http://127.0.0.1:54545/callback", 54545},
      {"redirect_uri=http%3a%2f%2flocalhost%3a080%2fcallback", 80},
      {"redirect_uri=http://localhost:54545/callback/", std::nullopt},
      {"redirect_uri=http://localhost:54545/callback?x=1", std::nullopt},
      {"redirect_uri=https://localhost:54545/callback", std::nullopt},
      {"redirect_uri=http://LOCALHOST:54545/callback", std::nullopt},
      {"redirect_uri=http://[::1]:54545/callback", std::nullopt},
      {"redirect_uri=http://localhost:0/callback", std::nullopt},
      {"redirect_uri=http://localhost:65536/callback", std::nullopt},
      {"redirect_uri=http://localhost:/callback", std::nullopt},
      {"redirect_uri=http://localhost:65535", std::nullopt},
      {"redirect_uri=http://localhost:1%4&redirect_uri=http://localhost:2/callback", std::nullopt},
      {"redirect_uri=http://localhost:7/callback&redirect_uri=http://localhost:8/callback", 7},
      {"x=1#redirect_uri=http://localhost:7/callback", std::nullopt},
      {"redirect_uri=http%3A%2F%2Flocalhost%3A7%2Fcallback%FF", std::nullopt},
      {"REDIRECT_URI=http://localhost:7/callback", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_redirect_uri(address(c.query)), c.port) << c.query;
  EXPECT_EQ(find_redirect_uri("no query at all"), std::nullopt);
}

// A percent escape and a plus sign decode differently: in "ab%2Bc+d" the escape becomes a plus and
// the plus becomes a blank, giving "ab+c d". A state behind the # does not count as part of the
// query.
TEST(SigninRules, TheStateIsTheFirstStateDecoded) {
  EXPECT_EQ(find_state(address("a=1&state=ab%2Bc+d&state=z")), "ab+c d");
  EXPECT_EQ(find_state(address("a=1")), std::nullopt);
  EXPECT_EQ(find_state(address("a=1#state=x")), std::nullopt);
}

// A status from 200 to 399 is ok. reply_status still reports an integer outside that range, such
// as 400, but a float, a string, a negative number or a reply that is no object has no status at
// all.
TEST(SigninRules, RepliesCountOnlyWellFormedMembers) {
  struct Case {
    nlohmann::json reply;
    bool ok;
    std::optional<std::uint64_t> status;
  };
  // nlohmann holds the C++ int 302 as a signed integer, while the same digits parsed from text
  // become an unsigned one. A reader that took only the unsigned kind would fail the rows that
  // expect a status.
  const std::vector<Case> cases = {
      {{{"status", 302}}, true, 302},
      {{{"status", 200}}, true, 200},
      {{{"status", 399}}, true, 399},
      {{{"status", 400}}, false, 400},
      {{{"status", 199}}, false, 199},
      {{{"status", 200.0}}, false, std::nullopt},
      {{{"status", "200"}}, false, std::nullopt},
      {{{"status", -200}}, false, std::nullopt},
      {nlohmann::json::array({200}), false, std::nullopt},
      {{{"error", "x"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_ok(c.reply), c.ok) << c.reply;
    EXPECT_EQ(reply_status(c.reply), c.status) << c.reply;
  }
}

TEST(SigninRules, PagesAreExactAndEscapeTheReason) {
  const std::string head = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  const std::string mid =
      "</title><meta name=\"viewport\" content=\"width=device-width\"></head><body "
      "style=\"font:16px system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem\"><h1>";
  // The title stands twice, in the title element and in the heading. The message goes in as it is,
  // so callers pass text that is already escaped.
  auto page = [&](const std::string& title, const std::string& message) {
    return head + title + mid + title + "</h1><p>" + message + "</p></body></html>";
  };
  // The detail is spliced in before the full stop and brings its own ": ", so an empty detail
  // leaves a complete sentence.
  auto failed = [&](const std::string& detail) {
    return page("Sign-in failed",
                "Claude Code did not accept the sign-in" + detail + ". Go back to Tarnelo and try again, or paste the code there.");
  };

  // The browser's status is not the reply's: 302 shows the success page with 200, and the 400
  // further down shows the failure page with 502.
  auto [ok_status, ok_page] = signin_page_html({{"status", 302}});
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok_page, page("Signed in", "Signed in \xE2\x80\x94 you can go back to Tarnelo."));

  std::string body = "<script>&\"'" + std::string(589, 'y');  // 600 characters
  auto [cut_status, cut_page] = signin_page_html({{"status", 400}, {"body", body}});
  EXPECT_EQ(cut_status, 502);
  // The cut to 500 characters comes before the escaping: the 11 characters in front and 489 of the
  // y make 500, and the longer entities do not shorten the text. The single quote stays as it is.
  EXPECT_EQ(cut_page, failed(": &lt;script&gt;&amp;&quot;'" + std::string(489, 'y')));

  // The cut counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  // Each of these characters takes two bytes, so 500 of them are the first 1000 bytes. A reply
  // without a status is shown as a failure.
  EXPECT_EQ(signin_page_html({{"body", wide}}).second, failed(": " + wide.substr(0, 1000)));

  // error wins even when blank; then there is no detail at all.
  EXPECT_EQ(signin_page_html({{"status", 400}, {"error", "   "}, {"body", "hidden"}}).second, failed(""));
  // Blanks around the reason go, and its ampersand is escaped even where it already begins an
  // entity.
  EXPECT_EQ(signin_page_html({{"error", " &amp; "}}).second, failed(": &amp;amp;"));
  EXPECT_EQ(signin_page_html({{"status", "200"}}).second, failed(""));
  // A reply that is plain text rather than an object still gets the failure page.
  EXPECT_EQ(signin_page_html(nlohmann::json("text")).first, 502);
}

TEST(SigninRules, TheAnswerHeadCarriesTheExactLength) {
  EXPECT_EQ(http_answer(404, "Not Found", "Not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nNot found");
  std::string page = signin_page_html({{"status", 200}}).second;
  std::string answer = http_answer(200, "OK", page);
  // The length has to be in bytes: the success page holds a dash of three bytes, so a count of
  // characters would be two short and the browser would cut the page.
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - page.size()), page);
}

// The frame is compared as text, so the order of its members matters as well as their values. Both
// ends of the 16-bit range go through unchanged; zero is not refused here.
TEST(SigninRules, TheResizeFrameHasSortedMembers) {
  EXPECT_EQ(resize_frame(80, 24), R"({"cols":80,"rows":24,"type":"resize"})");
  EXPECT_EQ(resize_frame(0, 65535), R"({"cols":0,"rows":65535,"type":"resize"})");
}
