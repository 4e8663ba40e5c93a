// Shared by the provider tests: events as JSON lines, and a sink that keeps them.
#pragma once

#include "agent/providers/mod.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnelo::agent::test {

inline nlohmann::json item_json(const StreamItem& item) {
  if (!item) return {{"error", fmt_provider_error(item.error())}};
  return std::visit(
      [](const auto& e) -> nlohmann::json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return {{"text", e.text}};
        } else if constexpr (std::is_same_v<T, ToolCall>) {
          return {{"toolCall", {{"id", e.id}, {"name", e.name}, {"arguments", e.arguments}}}};
        } else {
          nlohmann::json u = {{"inputTokens", e.usage.input_tokens}, {"outputTokens", e.usage.output_tokens}};
          if (e.usage.cost_usd) u["costUsd"] = *e.usage.cost_usd;
          if (e.at_token_cap) u["atTokenCap"] = true;
          return {{"done", u}};
        }
      },
      *item);
}

class CollectingSink final : public EventSink {
 public:
  bool push(StreamItem item) override {
    items.push_back(item_json(item));
    return true;
  }
  std::vector<nlohmann::json> items;
};

// Every item of a stream, in order.
inline std::vector<nlohmann::json> drain(EventStream& stream) {
  std::vector<nlohmann::json> out;
  while (auto item = stream.next()) out.push_back(item_json(*item));
  return out;
}

}  // namespace tarnelo::agent::test
