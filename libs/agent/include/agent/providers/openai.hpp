// The client for OpenAI-style endpoints, in one of two dialects fixed when it
// is built: Chat Completions (POST {root}/chat/completions, the default)
// or Responses (POST {root}/responses), chosen by the configured header
// "x-tarnelo-api" being exactly "responses". That header is never sent,
// whatever its value; a name differing only in case is an ordinary header.
// {root} is as model_api_root makes it: "{base}/v1" for an address without
// a path.
//
// Bodies are JSON objects with keys in byte order at every level. Chat
// Completions tool calls arrive as fragments by index and are sent whole at
// the end of the answer, after all text, in the order they began; a fragment
// bringing a new id to an index that holds another call begins a call of its
// own (Ollama sends parallel calls so, all at index 0). Indexes above 255 end
// the answer with Protocol "tool call index out of range" rather than make
// room for them. Responses tool calls are sent when their item is done.
//
// A 400 that refuses "max_tokens" or "temperature" as unsupported (as current
// reasoning models do) is answered by sending the request once more with
// "max_completion_tokens" in its place, or without the temperature; the form
// that worked is kept for the endpoint and model while the process lives,
// and told to the client's FormMemory so that the provider's record keeps it
// for later processes, whose first request then takes that form at once.
// A kept form refused later the same way ("max_completion_tokens" by a server
// that reads only "max_tokens") is sent once more in the other form, and
// what then works is kept and told likewise; when the other form is refused
// too the kept form is forgotten (the common form told), so the next request
// starts from the common form. Another failure keeps it.
#pragma once

#include "agent/providers/mod.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnelo::agent {

inline constexpr std::string_view kApiSwitchHeader = "x-tarnelo-api";
inline constexpr std::size_t kMaxToolCallIndex = kMaxAnswerCalls - 1;

// How a request was last taken by one model of an endpoint.
struct RequestForm {
  bool completion_tokens = false;  // "max_completion_tokens" for "max_tokens"
  bool no_temperature = false;
  friend bool operator==(const RequestForm&, const RequestForm&) = default;
};

// The forms a client's owner keeps for it: those known when it was built (by
// model), and whom to tell when a refusal taught a model another one (the
// common form, with neither part set, when a kept one is to be forgotten).
// The telling runs on the caller of stream(); it must not wait for that caller.
struct FormMemory {
  std::map<std::string, RequestForm> known;
  std::function<void(const std::string& model, RequestForm form)> learned;
};

class OpenAiClient final : public ModelProvider {
 public:
  // `headers` are the endpoint's configured extra headers, the switch among them.
  OpenAiClient(std::string name, std::string base_url, std::optional<std::string> key, ModelCapabilities capabilities,
               std::shared_ptr<const platform::http::Client> http, std::map<std::string, std::string> headers,
               FormMemory forms = {});

  std::string_view name() const override { return name_; }
  ModelCapabilities capabilities() const override { return capabilities_; }
  tl::expected<EventStream, ProviderError> stream(Request request, const StreamLimits& limits = {}) const override;

  bool responses() const { return responses_; }
  // Where stream() posts.
  std::string url() const;

 private:
  std::string name_;
  std::string base_url_;
  std::optional<std::string> key_;
  ModelCapabilities capabilities_;
  std::shared_ptr<const platform::http::Client> http_;
  std::map<std::string, std::string> headers_;
  bool responses_ = false;
  FormMemory forms_;
};

nlohmann::json responses_body(const Request& request);
nlohmann::json chat_completions_body(const Request& request);

std::unique_ptr<StreamMapper> map_responses_stream(std::string provider);
std::unique_ptr<StreamMapper> map_chat_completions_stream(std::string provider);

}  // namespace tarnelo::agent
