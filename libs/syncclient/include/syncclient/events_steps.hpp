// Steps of an assistant turn (ChatStep) and the token usage that ends one
// (Usage): what a server pushes inside `chat` events, what a turn run on this
// device builds, and the one form the UI receives for both.
//
// A step is a JSON object tagged by "kind"; the tag may stand anywhere:
//
//   wire  {"vault":"01j…","kind":"citation","path":"Notes/a.md","anchor":null,"extra":1}
//   UI    {"kind":"citation","path":"Notes/a.md","vault":"01J…"}
//
// Reading is strict: a repeated field (even two nulls) or a missing required
// one refuses the step, words are case-sensitive, counts are JSON integers
// 0…4294967295 written without fraction or exponent, vault paths must pass
// check_vault_path and are held in NFC. Keys that name no field are skipped.
// The UI form is built from the values read: ids upper case, keys in
// ascending byte order (inside `arguments` and `usage` too), optional fields
// left out when none, never written as null.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "contracts/words.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnelo::syncclient {

using contracts::ChatStepKind;
using contracts::RunStatus;

// Tokens a turn used; the cost when the model endpoint reports one.
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatStep {
  struct Text {
    std::string text;
  };
  struct ToolCall {
    std::string name;
    nlohmann::json arguments;  // any value, null included
  };
  struct Citation {
    contracts::VaultId vault;
    std::string path;  // NFC vault path
    std::optional<std::string> anchor;
  };
  struct Confirm {
    std::string id;  // answered through chat_confirm
    std::string action;
    contracts::VaultId vault;
    std::string path;
    std::optional<std::string> to;
    std::optional<std::uint32_t> rewrites;
  };
  struct Done {
    Usage usage;
  };
  struct Error {
    std::string message;
  };
  // Declared in the order of the kind words.
  std::variant<Text, ToolCall, Citation, Confirm, Done, Error> step;

  ChatStepKind kind() const { return static_cast<ChatStepKind>(step.index()); }
};

// A refusal; its wording is for tests and debugging only.
using EventReadError = base::json::ReadError;

tl::expected<ChatStep, EventReadError> read_chat_step(const base::json::Node& node);
tl::expected<Usage, EventReadError> read_usage(const base::json::Node& node);

nlohmann::json chat_step_to_json(const ChatStep& step);
// {"costUsd"?, "inputTokens", "outputTokens"}; a cost that is not finite is null.
nlohmann::json usage_to_json(const Usage& usage);

}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

// So records holding a step or a usage read them with the same rules.
template <>
struct ReadTraits<syncclient::ChatStep> {
  static bool read(const Node& node, syncclient::ChatStep& out, Reader& r);
  static std::string expecting() { return "enum ChatStep"; }
};
template <>
struct ReadTraits<syncclient::Usage> {
  static bool read(const Node& node, syncclient::Usage& out, Reader& r);
  static std::string expecting() { return "struct Usage"; }
};

}  // namespace tarnelo::base::json
