// Join links, deep-link queries and percent-decoding, as tables.
#include "app/profiles/join.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::app;
using tarnelo::contracts::ErrorCode;

namespace {
// These texts are compared in full, so rewording a message in the parser means changing it here as
// well.
constexpr const char* kNotLink = "not an enrollment or invite link";
constexpr const char* kLacks = "the join link lacks a server or a token";
constexpr const char* kUrl = "a server URL starts with http:// or https://";
}  // namespace

TEST(JoinLinks, ParseByTheTable) {
  struct Row {
    std::string link;
    // Empty when the link must be refused; error then holds the expected message. Otherwise error
    // is unused.
    std::optional<JoinLink> link_out;
    std::string error;
  };
  const auto E = JoinKind::Enrollment;
  const auto I = JoinKind::Invite;
  const std::vector<Row> rows = {
      {"https://h.example/enroll/tok", JoinLink{"https://h.example", "tok", E}, ""},
      {"  \t\nhttps://h.example/join/tok\r\n ", JoinLink{"https://h.example", "tok", I}, ""},
      {"\xE2\x80\x83https://h.example/join/tok\xC2\xA0", JoinLink{"https://h.example", "tok", I}, ""},
      // The query form: order free, server decoded, token kept as written.
      {"tarnelo://join?token=a%2Bb&server=https%3A%2F%2Fh.example%2F%2F", JoinLink{"https://h.example", "a%2Bb", I}, ""},
      {"tarnelo://join?server=http://h:8080&token=", JoinLink{"http://h:8080", "", I}, ""},
      {"tarnelo://join?server=http://a&server=http://b&token=1&token=2&x=y&bare",
       JoinLink{"http://b", "2", I}, ""},
      {"tarnelo://join?server=+https://h+&token=t", JoinLink{"https://h", "t", I}, ""},
      {"tarnelo://join?server=https://h", std::nullopt, kLacks},
      {"tarnelo://join?token=t", std::nullopt, kLacks},
      {"tarnelo://join?Token=t&server=https://h", std::nullopt, kLacks},
      {"tarnelo://join?token", std::nullopt, kLacks},
      {"tarnelo://join?server=ftp://h&token=t", std::nullopt, kUrl},
      // The prefix is case-sensitive: read by the path forms, and refused.
      {"TARNELO://join?server=https://h&token=t", std::nullopt, kNotLink},
      {"TARNELO://h/join/t", std::nullopt, kUrl},
      // The last marker wins; "/enroll/" before "/join/".
      {"https://h/join/x/enroll/t", JoinLink{"https://h/join/x", "t", E}, ""},
      {"https://h/enroll/x/join/t", JoinLink{"https://h", "x/join/t", E}, ""},
      {"https://h/enroll/a/enroll/b", JoinLink{"https://h/enroll/a", "b", E}, ""},
      {"https://h/join/", JoinLink{"https://h", "", I}, ""},
      {"https://h/join/tok?x=1#frag", JoinLink{"https://h", "tok?x=1#frag", I}, ""},
      {"https://h.example//join/tok", JoinLink{"https://h.example", "tok", I}, ""},
      {"https://h/sub/path/join/t", JoinLink{"https://h/sub/path", "t", I}, ""},
      {"ftp://h/join/tok", std::nullopt, kUrl},
      {"/join/tok", std::nullopt, kUrl},
      {"https:///join/tok", std::nullopt, kUrl},
      {"https://h/joins/tok", std::nullopt, kNotLink},
      {"https://h/JOIN/tok", std::nullopt, kNotLink},
      {"", std::nullopt, kNotLink},
      {"tok", std::nullopt, kNotLink},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    auto r = parse_join_link(row.link);
    if (row.link_out) {
      // Stops this test before the result is dereferenced when a link that should parse was
      // refused.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->server, row.link_out->server);
      EXPECT_EQ(r->token, row.link_out->token);
      EXPECT_EQ(r->kind, row.link_out->kind);
    } else {
      ASSERT_FALSE(r);
      // Every refusal has the same code and empty details, so only the message tells the reasons
      // apart.
      EXPECT_EQ(r.error().code, ErrorCode::BadRequest);
      EXPECT_EQ(r.error().message, row.error);
      EXPECT_EQ(r.error().details, nlohmann::json::object());
    }
  }
}

TEST(JoinLinks, PercentDecodeByTheTable) {
  // A '%' counts as an escape only with two hex digits after it. In "%%41" the first is followed
  // by "%4" and stays, then "%41" gives "A"; in "%+5" the percent stays and the plus becomes a
  // blank. Bytes that are not valid UTF-8 come out as the replacement character. "%00" is a real
  // zero byte, hence the string built with a length.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"%41", "A"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%2b%2F", "+/"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%+5", "% 5"},
      {"%\xC3\xA9", "%\xC3\xA9"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  // Decoding is reached through the query parser, as the value of "v". The inputs therefore must
  // not contain '&', which would end the value.
  for (const auto& [in, out] : rows) EXPECT_EQ(parse_link_query("x?v=" + in)["v"], out) << in;
}

TEST(JoinLinks, LinkQueryByTheTable) {
  using Map = std::map<std::string, std::string>;
  // The query starts at the first '?' and a name ends at the first '=', so later ones belong to
  // the value: "a=b=c" gives "b=c". Empty pieces between '&' are dropped, yet "=x" keeps an empty
  // name. Names are decoded too, stay case-sensitive, and the last of several equal names wins.
  const std::vector<std::pair<std::string, Map>> rows = {
      {"tarnelo://link", {}},
      {"tarnelo://link?", {}},
      {"x?a=1&a=2", {{"a", "2"}}},
      {"x?a", {{"a", ""}}},
      {"x?&&", {}},
      {"x?=x", {{"", "x"}}},
      {"x?a=b=c", {{"a", "b=c"}}},
      {"x?a%20b=c+d", {{"a b", "c d"}}},
      {"x?q=1?r=2", {{"q", "1?r=2"}}},
      {"tarnelo://link?server=https%3A%2F%2Fh&code=AB+CD&ephemeralPub=k-_", {{"code", "AB CD"}, {"ephemeralPub", "k-_"}, {"server", "https://h"}}},
      {"x?Server=1&server=2", {{"Server", "1"}, {"server", "2"}}},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(parse_link_query(in), out) << in;
}

TEST(JoinLinks, TokensTravelAsOneSegmentAndStayOutOfErrors) {
  // A valid escape passes unchanged, so "a%2Bb" is not escaped twice, while the stray percent in
  // "%zz" becomes "%25". "." and ".." are escaped because URL handling may resolve them as path
  // steps; "..." has no such meaning and stays.
  const std::vector<std::pair<std::string, std::string>> segments = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"a%2Bb", "a%2Bb"},  // escapes as written reach the server as before
      {"a+b", "a%2Bb"},    // '+' in a path is a plus, not a blank
      {"a b", "a%20b"},
      {"%zz", "%25zz"},
      {"..", "%2E%2E"},
      {"%2E%2E", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
  };
  for (const auto& [in, out] : segments) EXPECT_EQ(token_segment(in), out) << in;

  // The message holds the token in two spellings, escaped as a path segment and as written. Both
  // must be replaced, or one would still give the token away.
  tarnelo::contracts::ShellError e{ErrorCode::NotFound, "no route for POST /api/v1/enroll/s3cr%2Ft-token/x and s3cr/t-token"};
  EXPECT_EQ(without_token(e, "s3cr/t-token").message, "no route for POST /api/v1/enroll/\xE2\x80\xA6/x and \xE2\x80\xA6");
  EXPECT_EQ(without_token(e, "s3cr/t-token").code, ErrorCode::NotFound);
  // Short texts are no secret: an ordinary word is not cut out of a message.
  EXPECT_EQ(without_token(e, "for").message, e.message);
}
