/*
 * Fixes the texts by which errors are reported, and the conversions that build them. A ShellError
 * is rendered as an envelope line, a display text, a diagnostic text and a UI value, and store,
 * path, JSON and task failures are first turned into that type. The last tests cover readers that
 * return either a cleaned value or a ShellError. Most comparisons are on whole strings, so a
 * changed word or member order shows up here.
 */
#include "contracts/conversions.hpp"
#include "contracts/error.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::contracts;
using namespace tarnelo::base;

// Both tables are indexed by the numeric value of ErrorCode, so their order must follow the enum.
// A new code needs an entry at the same position in each, because the loop runs to
// kErrorCodeCount.
TEST(ShellError, EveryCodeHasItsWordAndName) {
  const char* words[] = {"bad_request", "invalid_path", "unauthorized", "forbidden", "not_found",
                         "conflict", "policy_unsupported", "ignored", "missing_chunks", "rate_limited",
                         "over_budget", "scope_violation", "unavailable", "internal"};
  const char* names[] = {"BadRequest", "InvalidPath", "Unauthorized", "Forbidden", "NotFound",
                         "Conflict", "PolicyUnsupported", "Ignored", "MissingChunks", "RateLimited",
                         "OverBudget", "ScopeViolation", "Unavailable", "Internal"};
  for (std::size_t k = 0; k < kErrorCodeCount; ++k) {
    auto code = static_cast<ErrorCode>(k);
    EXPECT_EQ(error_code_word(code), words[k]);
    EXPECT_EQ(error_code_name(code), names[k]);
    EXPECT_EQ(error_code_from_word(words[k]), code);
    ShellError e(code, "m");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // envelope begins with this text.
    EXPECT_EQ(error_envelope_json(e).rfind(std::string(R"({"error":{"code":")") + words[k] + "\"", 0), 0u);
  }
  // The lookup is case-sensitive.
  EXPECT_FALSE(error_code_from_word("Not_Found"));
}

TEST(ShellError, TextForms) {
  ShellError e = not_found_error("no such file");
  // Details start as an empty object, not null, which is why the envelope below ends in {}.
  EXPECT_EQ(e.details, nlohmann::json::object());
  // Message comes before details here, whereas a plain nlohmann::json object would sort its keys
  // and put details first.
  EXPECT_EQ(error_envelope_json(e), R"({"error":{"code":"not_found","message":"no such file","details":{}}})");
  EXPECT_EQ(e.display(), "NotFound: no such file");
  EXPECT_EQ(ShellError(ErrorCode::PolicyUnsupported, "x").display().rfind("PolicyUnsupported: ", 0), 0u);
  EXPECT_EQ(e.diagnostic(), R"(ShellError { code: NotFound, message: "no such file", details: {} })");

  ShellError odd(ErrorCode::Internal, "quote \" back \\ ctl \x01 nl \n é");
  // Keys are given out of order at both levels on purpose: b before a, and y before x. The
  // expected line has them sorted.
  odd.details = {{"b", {{"y", 1}, {"x", nlohmann::json::array({1, 2})}}}, {"a", true}};
  std::string line = error_envelope_json(odd);
  // The message holds a real newline, which must come out escaped so that the envelope stays on
  // one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line,
            R"({"error":{"code":"internal","message":"quote \" back \\ ctl \u0001 nl \n é","details":{"a":true,"b":{"x":[1,2],"y":1}}}})");
  // Invalid UTF-8 (a command name from the command line) is written as
  // U+FFFD in the message and the details instead of failing the line.
  ShellError bad(ErrorCode::NotFound, "no command bad\xff");
  // The byte C3 opens a two-byte sequence, but the bracket cannot continue it. Only C3 is replaced
  // and the bracket survives.
  bad.details = {{"path", "a\xC3("}};
  EXPECT_EQ(error_envelope_json(bad),
            "{\"error\":{\"code\":\"not_found\",\"message\":\"no command bad\xEF\xBF\xBD\","
            "\"details\":{\"path\":\"a\xEF\xBF\xBD(\"}}}");
  // The UI form carries the same three members.
  auto ui = ui_error_value(odd);
  EXPECT_EQ(ui["error"]["code"], "internal");
  EXPECT_EQ(ui["error"]["details"]["a"], true);
  auto reply = command_result_json(ShellResult<nlohmann::json>(unexpected(odd)));
  EXPECT_FALSE(reply.ok);
  // Comparing parsed values leaves the member order of the reply text out of the check.
  EXPECT_EQ(nlohmann::json::parse(reply.json_text), ui);
  auto ok = command_result_json(ShellResult<nlohmann::json>(nlohmann::json{{"b", 1}, {"a", 2}}));
  EXPECT_TRUE(ok.ok);
  // A success carries the bare value, with no envelope around it.
  EXPECT_EQ(ok.json_text, R"({"a":2,"b":1})");
}

TEST(Conversions, StoreErrors) {
  Entry entry{"Notes/a.md", hash_hex(std::string_view("x")), 1, {}, false, 7};
  auto c = to_shell_error(StoreError::conflict(entry));
  EXPECT_EQ(c.code, ErrorCode::Conflict);
  EXPECT_EQ(c.message, "the file changed since you read it");
  ASSERT_TRUE(c.details.contains("entry"));
  // The six members match the six initializers of the entry above. The empty fourth one is the
  // time, which is written as the 1970 epoch.
  EXPECT_EQ(c.details["entry"].size(), 6u);
  EXPECT_EQ(c.details["entry"]["rev"], 7);
  EXPECT_EQ(c.details["entry"]["modTime"], "1970-01-01T00:00:00Z");

  EXPECT_EQ(to_shell_error(StoreError::not_found()).message, "no such file");
  EXPECT_EQ(to_shell_error(StoreError::not_found()).code, ErrorCode::NotFound);
  auto io = to_shell_error(StoreError::io("disk on fire"));
  EXPECT_EQ(io.code, ErrorCode::Internal);
  EXPECT_EQ(io.message, "io: disk on fire");
  // An IoError and a StoreError built by io must give the same message, whichever way the failure
  // arrives.
  EXPECT_EQ(io.message, to_shell_error(IoError{"disk on fire"}).message);
  EXPECT_EQ(to_shell_error({StoreError::InvalidHash{"XYZ"}}).message, "invalid hash: XYZ");
  EXPECT_EQ(to_shell_error({StoreError::HashMismatch{}}).message, "the bytes did not hash as promised");
  auto p = to_shell_error(StoreError::path(PathError{PathError::Kind::DotSegment, {}}));
  EXPECT_EQ(p.code, ErrorCode::InvalidPath);
  EXPECT_EQ(p.message, "dot segment");
  EXPECT_EQ(error_from_json("x").message, "json: x");
  EXPECT_EQ(error_from_task("cancelled").message, "task: cancelled");
}

// The accepted cases lose outer white space and all trailing slashes, but keep port and inner
// path. The scheme must be lower case and a host must follow it, so a third slash straight after
// the scheme is refused.
TEST(Conversions, ServerUrlRule) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"  https://example.org///  ", "https://example.org"},
      {"http://a", "http://a"},
      {"https://h:8443/base/", "https://h:8443/base"},
      {"\xE2\x80\x83http://x\xE3\x80\x80", "http://x"},  // Unicode white space trimmed
      {"ftp://example.org", nullptr},
      {"HTTP://example.org", nullptr},
      {"http:/", nullptr},
      {"http://", nullptr},
      {"https:///", nullptr},
      {"http:///path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Success holds the cleaned URL, failure a ShellError. ASSERT leaves the test at once, so
    // neither side is read when the other is present.
    auto r = server_url_error(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().code, ErrorCode::BadRequest);
      EXPECT_EQ(r.error().message, "a server URL starts with http:// or https://");
    }
  }
}

TEST(Conversions, SharedReaders) {
  // A lower-case id is accepted and returned in upper case. The second argument is the noun used
  // in the failure message.
  auto r = ref_id_error("01arz3ndektsv4rrffq69g5fav", "message");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(ref_id_error("nope", "message").error().message, "not a message id: nope");
  EXPECT_EQ(vault_id_error("nope").error().message, "not a vault id: nope");
  EXPECT_TRUE(base64url_error("AQID"));
  // In turn: padding, letters of the standard alphabet, padding again, and a lone character whose
  // six bits cannot fill a byte. The message does not repeat the input.
  for (const char* bad : {"AQI=", "a+b/", "AQ==", "A"}) {
    auto b = base64url_error(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message, "not base64url");
  }
}
