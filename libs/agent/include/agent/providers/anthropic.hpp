// The client for the Anthropic Messages API: POST {root}/messages ({root} as
// model_api_root makes it: "{base}/v1" for an address without a path) with
// "anthropic-version" = "2023-06-01" and the key in "x-api-key" (sensitive).
//
// Messages of the same wire role in a row merge into one entry ("tool"
// results travel as "user"), and the body carries at most three
// "cache_control" marks: the system block, the last tool, the last block of
// the last message. Text that is empty or only white space is not sent, as
// the API refuses such a block. A JSON schema becomes a forced tool "structured_output"
// whose input comes back as one compact JSON text event. Tool calls are sent
// when their content block closes.
#pragma once

#include "agent/providers/mod.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnelo::agent {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicClient final : public ModelProvider {
 public:
  AnthropicClient(std::string name, std::string base_url, std::optional<std::string> key,
                  ModelCapabilities capabilities, std::shared_ptr<const platform::http::Client> http,
                  std::map<std::string, std::string> headers);

  std::string_view name() const override { return name_; }
  ModelCapabilities capabilities() const override { return capabilities_; }
  tl::expected<EventStream, ProviderError> stream(Request request, const StreamLimits& limits = {}) const override;

  std::string url() const { return model_api_address(base_url_, "/messages"); }

 private:
  std::string name_;
  std::string base_url_;
  std::optional<std::string> key_;
  ModelCapabilities capabilities_;
  std::shared_ptr<const platform::http::Client> http_;
  std::map<std::string, std::string> headers_;
};

nlohmann::json anthropic_messages_body(const Request& request);
std::unique_ptr<StreamMapper> map_anthropic_stream(std::string provider);

}  // namespace tarnelo::agent
