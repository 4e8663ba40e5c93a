// server_api_call against the loopback fake server: success values, error
// bodies, the fallback by status and transport failures, one row per answer.
#include "app/servers/api.hpp"
#include "support/fake_hostile.hpp"
#include "support/fake_server.hpp"
#include "support/heap_counter.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::app;
using tarnelo::contracts::ErrorCode;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;

namespace {

// The client is made on the first call and kept for the life of the process; later calls hand out
// another pointer to the same one, so the tests here share it.
std::shared_ptr<tarnelo::platform::http::Client> client() {
  static auto c = *tarnelo::platform::http::Client::create();
  return c;
}

tarnelo::platform::http::Request get(const std::string& url) {
  tarnelo::platform::http::Request r;
  r.url = url;
  return r;
}

}  // namespace

TEST(ServerApiCall, AnswersByTheTable) {
  FakeServer server;
  // The handler runs after this lambda has returned, so it captures status and body by value.
  // Every row goes out as application/json, the HTML and plain text ones too, so the expected
  // results turn on status and body, not on the content type.
  auto json_text = [](int status, std::string body) {
    return [status, body](const FakeRequest&) { return FakeResponse::text(body, status, "application/json"); };
  };
  struct Row {
    std::string name;
    int status;
    std::string body;
    bool ok;
    nlohmann::json value;  // the success value, or the error's details
    ErrorCode code = ErrorCode::Internal;
    std::string message;
  };
  // Details tell the two error paths apart: a body that is accepted but carries no details gives
  // null, while the fallback by status gives this empty object.
  const nlohmann::json none = nlohmann::json::object();
  // An error body is used only when its code is known and its message is a string. In
  // "number-message" the body says conflict but its message is 5, so the status 429 decides and
  // the code is RateLimited. "no-message" also ends as Conflict, but through the status 409, as
  // its generic message shows. A status without a code of its own, such as 402 or 502, ends as
  // Internal.
  const std::vector<Row> rows = {
      {"empty", 200, "", true, nullptr, ErrorCode::Internal, ""},
      {"blank", 200, " \r\n\t ", true, nullptr, ErrorCode::Internal, ""},
      {"nbsp", 200, "\xC2\xA0\xE2\x80\x83", true, nullptr, ErrorCode::Internal, ""},  // Unicode white space only
      {"no-content", 204, "", true, nullptr, ErrorCode::Internal, ""},
      {"plain", 200, "hello <b>there</b>", true, "hello <b>there</b>", ErrorCode::Internal, ""},
      {"bad-utf8", 200, "a\xFF" "b", true, "a\xEF\xBF\xBD" "b", ErrorCode::Internal, ""},
      {"number", 201, " 42 ", true, 42, ErrorCode::Internal, ""},
      {"error-body-as-success", 200, R"({"error":{"code":"conflict","message":"m"}})", true,
       nlohmann::json::parse(R"({"error":{"code":"conflict","message":"m"}})"), ErrorCode::Internal, ""},
      {"body-code-wins", 404, R"({"error":{"code":"conflict","message":"already there"}})", false, nullptr,
       ErrorCode::Conflict, "already there"},
      {"details-kept", 400, R"({"error":{"code":"missing_chunks","message":"send these","details":{"missing":["a"]}},"x":1})",
       false, nlohmann::json::parse(R"({"missing":["a"]})"), ErrorCode::MissingChunks, "send these"},
      {"extra-members", 403, R"({"error":{"code":"forbidden","message":"no","extra":true},"trace":"t"})", false, nullptr,
       ErrorCode::Forbidden, "no"},
      {"html-404", 404, "<html>gone</html>", false, none, ErrorCode::NotFound, "the server answered 404"},
      {"unknown-code-500", 500, R"({"error":{"code":"teapot","message":"x"}})", false, none, ErrorCode::Internal,
       "the server answered 500"},
      {"other-case-500", 500, R"({"error":{"code":"Conflict","message":"x"}})", false, none, ErrorCode::Internal,
       "the server answered 500"},
      {"no-message", 409, R"({"error":{"code":"conflict"}})", false, none, ErrorCode::Conflict, "the server answered 409"},
      {"number-message", 429, R"({"error":{"code":"conflict","message":5}})", false, none, ErrorCode::RateLimited,
       "the server answered 429"},
      {"string-body-401", 401, R"("nope")", false, none, ErrorCode::Unauthorized, "the server answered 401"},
      {"bare-502", 502, "", false, none, ErrorCode::Internal, "the server answered 502"},
      {"bare-503", 503, "", false, none, ErrorCode::Unavailable, "the server answered 503"},
      {"bare-402", 402, "", false, none, ErrorCode::Internal, "the server answered 402"},
  };
  for (const auto& row : rows) server.route("GET", "/t/" + row.name, json_text(row.status, row.body));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = server_api_call(*client(), get(server.base_url() + "/t/" + row.name));
    // A fatal check, because reading the value of a failed result, or the error of a good one, is
    // undefined.
    ASSERT_EQ(r.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*r, row.value);
    } else {
      EXPECT_EQ(r.error().code, row.code);
      EXPECT_EQ(r.error().message, row.message);
      EXPECT_EQ(r.error().details, row.value);
    }
  }
}

TEST(ServerApiCall, TransportFailuresNameNoUrlOrToken) {
  const std::string url = tarnelo::testing::kDownServerUrl + "/api/v1/secret-path";
  auto refused = server_api_call(*client(), get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Unavailable);
  EXPECT_TRUE(refused.error().message.starts_with("the server cannot be reached: ")) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(refused.error().message.find("secret-path"), std::string::npos);
  EXPECT_EQ(refused.error().details, nlohmann::json::object());

  // A token that cannot stand in a header fails before any traffic.
  FakeServer server;
  // The newline would end the header line, so no request can carry this token. bearer_header
  // reports nothing here; the failure comes out of server_api_call.
  auto request = get(server.base_url() + "/api/v1/x");
  bearer_header(request, "tok\nen");
  auto bad = server_api_call(*client(), request);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Unavailable);
  EXPECT_EQ(bad.error().message.find("tok"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);

  // A connection closed before the answer, and an answer cut short.
  server.route("GET", "/cut", [](const FakeRequest&) { return FakeResponse::text(std::string(4000, 'x')); });
  // "/closed" has no route, so the expected Unavailable, rather than a 404's NotFound, comes from
  // the fault itself. "/cut" needs its 4000-byte body so that there is something to cut at 100.
  server.add_fault("GET", "/closed", Fault::close());
  server.add_fault("GET", "/cut", Fault::truncate(100));
  for (std::string path : {"/closed", "/cut"}) {
    auto r = server_api_call(*client(), get(server.base_url() + path));
    ASSERT_FALSE(r) << path;
    // A shortened 200 answer must not pass as a success holding the bytes that did arrive.
    EXPECT_EQ(r.error().code, ErrorCode::Unavailable) << path;
    EXPECT_TRUE(r.error().message.starts_with("the server cannot be reached: ")) << path;
  }
}

TEST(ServerApiCall, BearerHeaderIsSentAsIs) {
  FakeServer server;
  // The fake echoes the header it received as its body; that text is not JSON, so it comes back as
  // a plain string to compare.
  server.route("GET", "/who", [](const FakeRequest& r) { return FakeResponse::text(r.header("Authorization").value_or("")); });
  auto request = get(server.base_url() + "/who");
  bearer_header(request, "abc.DEF-123");
  auto r = server_api_call(*client(), request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Bearer abc.DEF-123");
}

// A JSON answer is read under the API's limit and parsed into one tree: an
// answer just under the limit costs a small multiple of its size, and one
// over it (100 MB sent as it is made, no length announced) is cut off while
// it arrives, never held whole.
TEST(ServerApiCall, AnswersAreBoundedAndParsedOnce) {
  namespace heap = tarnelo::testing::heap;
  FakeServer server;
  const std::uint64_t limit = tarnelo::contracts::kApiAnswerBytes;
  auto zeros = [](std::uint64_t bytes) {
    return [bytes](const FakeRequest&) {
      FakeResponse r;
      r.headers.push_back({"Content-Type", "application/json"});
      r.stream = tarnelo::testing::huge_json_stream(bytes);
      return r;
    };
  };
  server.route("GET", "/under", zeros(limit - 2));
  server.route("GET", "/over", zeros(limit + 1));
  server.route("GET", "/huge", zeros(100'000'000));

  // The peak is reset and the live size taken right before the call, so the difference is what the
  // call adds at its highest point, the parsed value included.
  heap::reset_peak();
  std::int64_t before = heap::live();
  auto under = server_api_call(*client(), get(server.base_url() + "/under"));
  const std::int64_t held = heap::peak() - before;
  ASSERT_TRUE(under) << under.error().message;
  ASSERT_TRUE(under->is_array());
  // An array of n zeros takes 2n + 1 bytes: two brackets, n digits and n - 1 commas. The 4194302
  // bytes asked for therefore hold 2097150 zeros, which is (4194304 - 3) / 2 rounded down.
  EXPECT_EQ(under->size(), (limit - 3) / 2);
  // Two million zeros: 16 bytes each as a value and the text twice; a second
  // tree of the reader's own (120 bytes each) would be eight times that.
  EXPECT_LT(held, std::int64_t{112} << 20) << (held >> 20) << " MiB for an answer of 4 MiB";
  // Frees the large tree, so the next baselines start from a small heap.
  under = {};

  for (const char* path : {"/over", "/huge"}) {
    heap::reset_peak();
    before = heap::live();
    auto cut = server_api_call(*client(), get(server.base_url() + path));
    // 16 MiB leaves room for about 4 MiB of text and the growth of its buffer, yet lies far below
    // the 100 MB of "/huge", so collecting that answer whole would fail here.
    EXPECT_LT(heap::peak() - before, std::int64_t{16} << 20) << path;
    ASSERT_FALSE(cut) << path;
    // Internal, not the Unavailable of a broken connection: the server did answer, and the
    // transfer was ended on this side.
    EXPECT_EQ(cut.error().code, ErrorCode::Internal) << path;
    EXPECT_EQ(cut.error().message, "the server's answer is larger than 4194304 bytes") << path;
  }
}
