// The server-sent events reader: framing at every chunking, the bound on an
// event, and the shared subset checked against a W3C EventSource client.
#include "agent/providers/sse.hpp"

#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace tarnelo::agent;
using tarnelo::testing::Chunking;
using tarnelo::testing::split_body;

namespace {

std::vector<SseEvent> read_all(const std::string& body, Chunking chunking, std::uint32_t seed = 1) {
  SseReader reader("fx");
  std::vector<SseEvent> out;
  for (const auto& piece : split_body(body, chunking, seed)) {
    auto fed = reader.feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, out);
    EXPECT_TRUE(fed);
  }
  reader.finish(out);
  return out;
}

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return {std::move(data), std::move(name), std::nullopt};
}
SseEvent error_ev(std::string error, std::string data = "") { return {std::move(data), std::nullopt, std::move(error)}; }

}  // namespace

namespace tarnelo::agent {
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << nlohmann::json(e.data).dump() << ", " << (e.event ? nlohmann::json(*e.event).dump() : "none") << ", "
      << (e.error ? nlohmann::json(*e.error).dump() : "none") << "}";
}
}  // namespace tarnelo::agent

TEST(SseReader, FramingAtEveryChunking) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<SseEvent> want;
  };
  const std::vector<Case> cases = {
      {"name and two data lines", "event: a\ndata: x\ndata:y\n\n", {ev("x\ny", "a")}},
      {"one or two spaces after the colon", "data:a\n\ndata: a\n\ndata:  a\n\n", {ev("a"), ev("a"), ev(" a")}},
      {"data without a colon", "data\n\n", {ev("")}},
      {"a name and no data", "event: ping\n\n", {ev("", "ping")}},
      {"an empty name is present", "event:\n\n", {ev("", "")}},
      {"blank lines alone make nothing", "\n\n\r\n\ndata: q\n\n\n\n", {ev("q")}},
      {"CRLF and stray CRs at line ends", "data: a\r\n\r\ndata: b\r\r\n\r\n", {ev("a"), ev("b")}},
      {"a CR alone does not end a line", "data: a\rdata: b\n\n", {ev("a\rdata: b")}},
      {"a comment mid-event", "data: a\n: keep-alive\ndata: b\n\n", {ev("a\nb")}},
      {"keep-alive comments between events", ": ping\n\ndata: 1\n\n:\n\ndata: 2\n\n", {ev("1"), ev("2")}},
      {"id, retry and unknown fields", "id: 7\nretry: 10\nfoo: bar\nDATA: no\ndata: yes\n\n", {ev("yes")}},
      {"the last event without a blank line", "data: a\n\ndata: b\n", {ev("a"), ev("b")}},
      {"the last line without LF", "event: e\ndata: tail", {ev("tail", "e")}},
      {"a multi-byte character", "data: Grüß 😀 日本\n\n", {ev("Grüß 😀 日本")}},
      {"invalid bytes become U+FFFD", "data: a\xff" "b\xe2\x82\n\n", {ev("a\xef\xbf\xbd" "b\xef\xbf\xbd")}},
      {"a BOM stays in the first field name", "\xef\xbb\xbf" "data: lost\n\ndata: kept\n\n", {ev("kept")}},
      {"[DONE] is plain data", "data:  [DONE] \n\n", {ev(" [DONE] ")}},
      {"the last name wins", "event: a\nevent: b\ndata: x\n\n", {ev("x", "b")}},
      // llama.cpp's server fails a stream with an "error" field.
      {"an error field alone makes an event", "error: {\"code\":400}\n\n", {error_ev("{\"code\":400}")}},
      {"error lines join like data lines", "data: a\nerror: x\nerror:y\n\ndata: b\n\n", {error_ev("x\ny", "a"), ev("b")}},
      {"an error as the last line without LF", "error: late", {error_ev("late")}},
      {"an empty body", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.body, Chunking::Whole), c.want) << c.what;
    EXPECT_EQ(read_all(c.body, Chunking::OneByte), c.want) << c.what << " (1 byte)";
    EXPECT_EQ(read_all(c.body, Chunking::AtLineEnds), c.want) << c.what << " (at CR/LF)";
    for (std::uint32_t seed = 1; seed <= 5; ++seed)
      EXPECT_EQ(read_all(c.body, Chunking::Random, seed), c.want) << c.what << " (seed " << seed << ")";
  }
  // Splits that matter named one by one: CR|LF, inside a character, "da"|"ta:",
  // and before the closing blank line.
  const std::string body = "data: é\r\n\r\n";
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    SseReader reader("fx");
    std::vector<SseEvent> out;
    ASSERT_TRUE(reader.feed({reinterpret_cast<const std::uint8_t*>(body.data()), cut}, out));
    ASSERT_TRUE(reader.feed({reinterpret_cast<const std::uint8_t*>(body.data()) + cut, body.size() - cut}, out));
    reader.finish(out);
    EXPECT_EQ(out, std::vector<SseEvent>{ev("é")}) << "cut at " << cut;
  }
}

TEST(SseReader, ALineOrEventPastTheBoundEndsTheReading) {
  // A line without LF, fed in 64 KiB pieces: refused once it passes 16 MiB,
  // long before 64 MiB are held.
  SseReader reader("fx");
  std::vector<SseEvent> out;
  std::string piece(64 * 1024, 'x');
  std::memcpy(piece.data(), "data: ", 6);
  std::size_t fed_bytes = 0;
  tl::expected<void, ProviderError> result;
  while (fed_bytes < (64u << 20)) {
    result = reader.feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, out);
    fed_bytes += piece.size();
    if (!result) break;
    piece.assign(piece.size(), 'x');
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_provider_error(result.error()), "provider fx: protocol error: an event is larger than 16 MiB");
  EXPECT_LE(fed_bytes, (16u << 20) + piece.size());
  // Many short data lines of one event add up the same way.
  SseReader lines("fx");
  std::string line = "data: " + std::string(1000, 'y') + "\n";
  tl::expected<void, ProviderError> r2;
  for (int i = 0; i < 20000 && (r2 = lines.feed({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, out)); ++i) {
  }
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "an event is larger than 16 MiB");
  EXPECT_TRUE(out.empty());
}

namespace {

// One stream of the subset both readers agree on: every event has a data
// line, any name is non-empty, a blank line closes each.
struct Generated {
  std::string body;
  nlohmann::json want;  // [[type, data], …]
};

Generated generate(std::mt19937& rng, const std::vector<std::string>& names) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const std::vector<std::string> values = {"x", "hello world", "{\"a\":1}", "é ü", "😀", "a:b", "", "[DONE]", " ", "tab\there"};
  Generated g;
  g.want = nlohmann::json::array();
  int events = 1 + pick(6);
  // One line end per stream: node-eventsource 2.0.2 scans from the start of
  // its buffer for each line, so a CR seen earlier makes it swallow the LF
  // of a later blank line when the two ends are mixed.
  const std::string eol = pick(2) ? "\r\n" : "\n";
  for (int e = 0; e < events; ++e) {
    std::string name;
    std::vector<std::string> data;
    int lines = 1 + pick(5);
    bool data_written = false;
    for (int l = 0; l < lines || !data_written; ++l) {
      std::string spaces(static_cast<std::size_t>(pick(3)), ' ');
      const std::string& v = values[static_cast<std::size_t>(pick(static_cast<int>(values.size())))];
      switch (l >= lines ? 0 : pick(6)) {
        case 0:
          // node-eventsource loses events whose data is empty or blank, so
          // the shared subset keeps data values non-blank.
          if (v.empty() || v == " ") {
            --l;
            continue;
          }
          g.body += "data:" + spaces + v + eol;
          data.push_back((spaces + v).starts_with(' ') ? (spaces + v).substr(1) : spaces + v);
          data_written = true;
          break;
        case 1:
          name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
          g.body += "event:" + spaces + name + eol;
          if (spaces.size() == 2) name = " " + name;
          break;
        case 2:
          g.body += ":" + spaces + v + eol;
          break;
        case 3:
          g.body += "id:" + spaces + "42" + eol;
          break;
        case 4:
          g.body += "retry:" + spaces + "5000" + eol;
          break;
        default:
          g.body += "extra:" + spaces + v + eol;
          break;
      }
    }
    g.body += eol;
    std::string joined;
    for (std::size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
    g.want.push_back({name.empty() ? "message" : name, joined});
  }
  return g;
}

}  // namespace

TEST(SseReader, AgreesWithAnEventSourceClient) {
  if (!std::filesystem::exists("/usr/share/nodejs/eventsource")) GTEST_SKIP() << "node-eventsource is not installed";
  tarnelo::testing::FakeServer server;
  tarnelo::testing::FakeModels models(server);
  const std::vector<std::string> names = {"update", "delta", "ping"};
  std::mt19937 rng(20240601);
  std::vector<Generated> streams;
  std::string urls;
  for (int i = 0; i < 500; ++i) {
    streams.push_back(generate(rng, names));
    auto script = tarnelo::testing::ModelScript::of(streams.back().body);
    script.chunking = Chunking::Random;
    script.seed = static_cast<std::uint32_t>(i + 1);
    models.publish(std::to_string(i), script);
    urls += server.base_url() + "/_fake/sse/" + std::to_string(i) + "\n";
  }
  tarnelo::testing::ProcessOptions options;
  options.env["NODE_PATH"] = "/usr/share/nodejs";
  options.env["SSE_PEER_NAMES"] = nlohmann::json(std::vector<std::string>{"update", "delta", "ping", " update", " delta", " ping"}).dump();
  options.stdin_text = urls;
  auto peer = tarnelo::testing::run_process(
      {"/usr/bin/node", std::string(TARNELO_SOURCE_DIR) + "/tests/support/sse_peer.js"}, options);
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  std::istringstream lines(peer.out);
  std::string line;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "the peer stopped at stream " << i;
    auto theirs = nlohmann::json::parse(line);
    auto ours_events = read_all(streams[i].body, Chunking::Random, static_cast<std::uint32_t>(i + 7));
    nlohmann::json ours = nlohmann::json::array();
    for (const auto& e : ours_events) ours.push_back({e.event.value_or("message"), e.data});
    EXPECT_EQ(ours, theirs) << "stream " << i << ": " << nlohmann::json(streams[i].body).dump();
    EXPECT_EQ(ours, streams[i].want) << "stream " << i;
  }
  // Where we depart from the W3C rules on purpose, one row each.
  struct Departure {
    const char* what;
    std::string body;
    nlohmann::json ours;
    nlohmann::json theirs;
  };
  const std::vector<Departure> departures = {
      {"the event pending at the body's end", "data: a\n\ndata: b", R"([["message","a"],["message","b"]])"_json,
       R"([["message","a"]])"_json},
      {"a name-only event", "event: update\n\ndata: z\n\n", R"([["update",""],["message","z"]])"_json,
       R"([["message","z"]])"_json},
      {"a CR alone", "data: a\rdata: b\n\n", R"([["message","a\rdata: b"]])"_json,
       R"([["message","a\nb"]])"_json},
      {"a BOM", "\xef\xbb\xbf" "data: a\n\ndata: b\n\n", R"([["message","b"]])"_json,
       R"([["message","a"],["message","b"]])"_json},
      {"an error field", "error: {\"code\":500}\n\ndata: b\n\n", R"([["message",""],["message","b"]])"_json,
       R"([["message","b"]])"_json},
  };
  urls.clear();
  for (std::size_t i = 0; i < departures.size(); ++i) {
    models.publish("d" + std::to_string(i), tarnelo::testing::ModelScript::of(departures[i].body));
    urls += server.base_url() + "/_fake/sse/d" + std::to_string(i) + "\n";
  }
  options.stdin_text = urls;
  peer = tarnelo::testing::run_process({"/usr/bin/node", std::string(TARNELO_SOURCE_DIR) + "/tests/support/sse_peer.js"},
                                       options);
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  std::istringstream dl(peer.out);
  for (const auto& d : departures) {
    ASSERT_TRUE(std::getline(dl, line));
    nlohmann::json ours = nlohmann::json::array();
    for (const auto& e : read_all(d.body, Chunking::Whole)) ours.push_back({e.event.value_or("message"), e.data});
    EXPECT_EQ(ours, d.ours) << d.what;
    EXPECT_NE(nlohmann::json::parse(line), ours) << d.what;
    // The peer's own CR handling is broken, so that row shows only that we differ.
    if (std::string_view(d.what) != "a CR alone") {
      EXPECT_EQ(nlohmann::json::parse(line), d.theirs) << d.what;
    }
  }
}
