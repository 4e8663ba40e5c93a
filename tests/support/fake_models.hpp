// The fake model endpoints: the two OpenAI-style routes, Anthropic's Messages
// route and a server's model proxy, each answering a POST with a scripted
// server-sent event stream.
//
//   FakeServer server;
//   FakeModels models(server);
//   models.push(ModelScript::of(FakeModels::fixture("chat/text_and_usage.sse"))
//                   .chunked(Chunking::OneByte));
//   … a client posts to server.base_url() + "/v1/chat/completions" …
//   models.requests()            // target, headers and body of each POST
//   models.wait_closed(1, 1s)    // the first answer's connection is gone
//
// The routes are as strict as the real ones about what they are sent: a body
// that is not a JSON object, a "content-type" other than application/json or
// an "accept" other than text/event-stream is a 400; Anthropic's route also
// wants "anthropic-version"; with a key set (require_key), a request without
// it ("authorization: Bearer k", or Anthropic's "x-api-key") is a 401.
// Answers follow the queue of scripts, one per request; with the queue empty
// the default script (an empty 200 stream) answers.
//
// They also refuse, in the vendors' own error shapes and without taking a
// script from the queue, what the real services refuse: a tool call without
// its result right after it, or a result that answers no call before it
// (Chat Completions, Responses, Messages), an assistant
// message with neither text nor calls (Chat Completions), a text block that
// is empty or only white space (Messages), an image other than PNG, JPEG,
// GIF or WebP (both), and, for the models named reasoning models,
// "max_tokens" and any temperature but 1 (Chat Completions; Responses
// refuses their temperature too), and, for the models named plain models,
// "max_completion_tokens" (Chat Completions, as servers that read only
// "max_tokens" do). A model named both refuses either.
//
// A script is a body plus how it is sent: chunking (whole, one byte, seeded
// random pieces, or cut at every CR and LF), a status, a content type, and one
// of the failure modes: close after `cut_at` bytes, go silent after
// `stall_at` bytes (until the client leaves; with keep_alive, sending only
// keep-alive comments), keep the socket open after the last byte, or hold
// `pause` after `pause_at` bytes; and a head that waits `head_delay`.
//
// Streams published under an id are served on GET /_fake/sse/{id}, for an
// EventSource peer. Thread-safe.
#pragma once

#include "support/fake_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

enum class Chunking { Whole, OneByte, Random, AtLineEnds };

struct ModelScript {
  std::string body;
  int status = 200;
  std::string content_type = "text/event-stream";
  Chunking chunking = Chunking::Whole;
  std::uint32_t seed = 1;
  std::optional<std::size_t> cut_at;
  std::optional<std::size_t> stall_at;
  bool keep_open = false;
  std::optional<std::size_t> pause_at;
  Millis pause{0};
  std::vector<FakeHeader> headers;  // extra answer headers (a 302's location)
  // The status line waits this long (a model that is slow to start; a long
  // one never comes before the client leaves).
  Millis head_delay{0};
  // Once stalled (stall_at), a keep-alive comment (": keep-alive") every
  // interval instead of silence: a stream that stays open and says nothing.
  std::optional<Millis> keep_alive;

  static ModelScript of(std::string body) {
    ModelScript s;
    s.body = std::move(body);
    return s;
  }
  ModelScript& chunked(Chunking c, std::uint32_t s = 1) {
    chunking = c;
    seed = s;
    return *this;
  }
};

// One scripted model turn: text deltas, then tool calls, then the usage and
// the end, in the default dialect (Chat Completions, script()) or as the
// Messages API streams it (messages_script()). With `stall_after` the stream
// goes silent after that many deltas and never ends (until the client
// leaves), as a model that hangs mid-answer.
struct ChatTurn {
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model streams it
  };
  std::vector<std::string> deltas;
  std::vector<Call> calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::size_t> stall_after;
  // The calls as Ollama's /v1 sends parallel calls: each whole in a chunk of
  // its own, all at index 0, told apart only by their ids.
  bool ollama = false;
  // The answer ends at the token cap: finish_reason "length", stop_reason
  // "max_tokens" (the calls' arguments are sent as given, cut or not).
  bool at_token_cap = false;
  // After the deltas, llama.cpp's server's way of failing a stream: an
  // "error" field holding this JSON text, and the end of the body.
  std::optional<std::string> llama_error;

  ModelScript script() const;
  ModelScript messages_script() const;
};

// The body cut into pieces as the chunking says.
std::vector<std::string> split_body(const std::string& body, Chunking chunking, std::uint32_t seed);

class FakeModels {
 public:
  explicit FakeModels(FakeServer& server);
  FakeModels(const FakeModels&) = delete;
  FakeModels& operator=(const FakeModels&) = delete;

  // tests/fixtures/sse/<relative>, whole.
  static std::string fixture(const std::string& relative);
  // What the last tool message of a chat request's body says (an OpenAI-style
  // "messages" list), or "<no tool message>".
  static std::string tool_answer(const std::string& request_body);

  void push(ModelScript script);
  void set_default(ModelScript script);
  void require_key(std::string key);
  // Models that take "max_completion_tokens" and only the default
  // temperature, as current reasoning models do.
  void set_reasoning_models(std::vector<std::string> models);
  // Models that refuse "max_completion_tokens", as servers that read only
  // "max_tokens" do.
  void set_plain_models(std::vector<std::string> models);
  void publish(const std::string& id, ModelScript script);

  struct Recorded {
    std::string target;
    std::vector<FakeHeader> headers;  // in the order sent
    std::string body;
    std::vector<std::string> header_values(std::string_view name) const;  // case-insensitive
  };
  std::vector<Recorded> requests() const;

  // Waits until `count` answered streams have ended (sent whole, cut, or left
  // by the client); the times they ended, in order.
  bool wait_closed(std::size_t count, Millis timeout) const;
  std::vector<std::chrono::steady_clock::time_point> closed_at() const;

 private:
  FakeResponse answer(const FakeRequest& request, std::string_view dialect);
  FakeResponse serve(const ModelScript& script);
  // When the answered streams ended. Shared with each stream's close note,
  // which can run after this object is gone: a connection may end only
  // once the test has finished with the models.
  struct Closes {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> at;
  };

  FakeServer& server_;
  std::shared_ptr<Closes> closes_ = std::make_shared<Closes>();
  mutable std::mutex m_;
  std::deque<ModelScript> queue_;
  ModelScript default_;
  std::optional<std::string> key_;
  std::vector<std::string> reasoning_models_;
  std::vector<std::string> plain_models_;
  std::map<std::string, ModelScript> published_;
  std::vector<Recorded> requests_;
};

}  // namespace tarnelo::testing
