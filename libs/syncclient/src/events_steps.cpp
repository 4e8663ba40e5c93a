/*
 * Turns parsed JSON nodes into ChatStep and Usage values and writes such values back as JSON. A
 * read first looks up the tag member, then reads the same node again into the wire record of that
 * kind, and only a record that was read whole is moved into the public type. Refusals are noted in
 * a json::Reader, from which the two entry functions build an EventReadError. No state is kept
 * between calls, but the member names are spelled out on both the reading and the writing side and
 * must be changed together.
 */
#include "syncclient/events_steps.hpp"

#include "contracts/api_error.hpp"
#include "contracts/json_types.hpp"
#include "events_wire.hpp"

#include <array>
#include <cmath>

namespace tarnelo::syncclient {

namespace json = base::json;
using wire::VaultPathText;

namespace {

// The wire records of the step variants, one line per field in declaration
// order. The tag member is not among them and is skipped like any unknown key.
struct TextWire {
  std::string text;
  static constexpr std::string_view json_name = "Text";
  static constexpr auto json_fields() { return std::tuple{json::field("text", &TextWire::text)}; }
};
struct ToolCallWire {
  std::string name;
  nlohmann::json arguments;
  static constexpr std::string_view json_name = "ToolCall";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &ToolCallWire::name), json::field("arguments", &ToolCallWire::arguments)};
  }
};
// The path is read as VaultPathText, so a citation whose path fails check_vault_path is refused as
// a whole, and one that passes holds the checked form, not necessarily the text sent.
struct CitationWire {
  contracts::VaultId vault;
  VaultPathText path;
  std::optional<std::string> anchor;
  static constexpr std::string_view json_name = "Citation";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &CitationWire::vault), json::field("path", &CitationWire::path),
                      json::field("anchor", &CitationWire::anchor)};
  }
};
struct ConfirmWire {
  std::string id;
  std::string action;
  contracts::VaultId vault;
  VaultPathText path;
  // Left empty when the member is absent, and chat_step_to_json then writes no key for it. A value
  // that is given must pass the same path check as `path`.
  std::optional<VaultPathText> to;
  std::optional<std::uint32_t> rewrites;
  static constexpr std::string_view json_name = "Confirm";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &ConfirmWire::id),       json::field("action", &ConfirmWire::action),
                      json::field("vault", &ConfirmWire::vault), json::field("path", &ConfirmWire::path),
                      json::field("to", &ConfirmWire::to),       json::field("rewrites", &ConfirmWire::rewrites)};
  }
};
// The nested value goes through ReadTraits<Usage>, the same reader read_usage calls, so both
// accept the same input.
struct DoneWire {
  Usage usage;
  static constexpr std::string_view json_name = "Done";
  static constexpr auto json_fields() { return std::tuple{json::field("usage", &DoneWire::usage)}; }
};
// The server's own words, which the Helper's answer shows as its failure.
struct ErrorWire {
  contracts::ServerWords message;
  static constexpr std::string_view json_name = "Error";
  static constexpr auto json_fields() { return std::tuple{json::field("message", &ErrorWire::message)}; }
};
struct UsageWire {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;
  static constexpr std::string_view json_name = "Usage";
  // This order is also the position order of the array form: [12, 5, 0.01] means 12 input tokens,
  // 5 output tokens and a cost of 0.01. Moving a field changes what such an array means.
  static constexpr auto json_fields() {
    return std::tuple{json::field("inputTokens", &UsageWire::input_tokens),
                      json::field("outputTokens", &UsageWire::output_tokens),
                      json::field("costUsd", &UsageWire::cost_usd)};
  }
};

template <class W>
bool read_wire(const json::Node& node, W& out, json::Reader& r) {
  return json::ReadTraits<W>::read(node, out, r);
}

}  // namespace

namespace wire {

// The loop runs on after the first match because a second one must be refused, not ignored.
// Duplicates are therefore reported before a wrong type: {"kind": 1, "kind": 2} is a duplicate
// field, while {"kind": 1} is an invalid type. The returned pointer leads into `object` and lives
// no longer than that tree.
const json::Node* find_tag(const json::Node& object, std::string_view key, json::Reader& r) {
  const json::Member* tag = nullptr;
  for (const json::Member& m : object.members) {
    if (m.key != key) continue;
    if (tag) {
      r.duplicate_field(key, m);
      return nullptr;
    }
    tag = &m;
  }
  if (!tag) {
    r.missing_field(key, object);
    return nullptr;
  }
  if (!tag->value.is_string()) {
    r.invalid_type(tag->value, "a tag string");
    return nullptr;
  }
  return &tag->value;
}

}  // namespace wire

tl::expected<ChatStep, EventReadError> read_chat_step(const json::Node& node) {
  json::Reader r;
  ChatStep out;
  if (!json::ReadTraits<ChatStep>::read(node, out, r)) return tl::unexpected(EventReadError{r.error()});
  return out;
}

tl::expected<Usage, EventReadError> read_usage(const json::Node& node) {
  json::Reader r;
  Usage out;
  if (!json::ReadTraits<Usage>::read(node, out, r)) return tl::unexpected(EventReadError{r.error()});
  return out;
}

// An unknown cost and an unwritable one look different: with no cost the key is left out, while
// NaN or infinity, which JSON numbers cannot express, gives a null `costUsd`.
nlohmann::json usage_to_json(const Usage& usage) {
  nlohmann::json out = nlohmann::json::object();
  out["inputTokens"] = usage.input_tokens;
  out["outputTokens"] = usage.output_tokens;
  if (usage.cost_usd) {
    if (std::isfinite(*usage.cost_usd))
      out["costUsd"] = *usage.cost_usd;
    else
      out["costUsd"] = nullptr;
  }
  return out;
}

nlohmann::json chat_step_to_json(const ChatStep& step) {
  // nlohmann::json objects keep their keys sorted, which is the UI order.
  nlohmann::json out = nlohmann::json::object();
  // This word is what ReadTraits<ChatStep>::read later uses to choose the wire record, so kind()
  // must agree with the alternative visited below.
  out["kind"] = contracts::word_of(step.kind());
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ChatStep::Text>) {
          out["text"] = s.text;
        } else if constexpr (std::is_same_v<S, ChatStep::ToolCall>) {
          out["name"] = s.name;
          out["arguments"] = s.arguments;
        } else if constexpr (std::is_same_v<S, ChatStep::Citation>) {
          out["vault"] = s.vault.str();
          out["path"] = s.path;
          if (s.anchor) out["anchor"] = *s.anchor;
        } else if constexpr (std::is_same_v<S, ChatStep::Confirm>) {
          out["id"] = s.id;
          out["action"] = s.action;
          out["vault"] = s.vault.str();
          out["path"] = s.path;
          if (s.to) out["to"] = *s.to;
          if (s.rewrites) out["rewrites"] = *s.rewrites;
        } else if constexpr (std::is_same_v<S, ChatStep::Done>) {
          out["usage"] = usage_to_json(s.usage);
        } else {
          // Takes every alternative not named above, which is Error today. A new alternative
          // without a `message` member stops the build here, but one that has it would be written
          // with that member alone.
          out["message"] = s.message;
        }
      },
      step.step);
  return out;
}

}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

using syncclient::ChatStep;

bool ReadTraits<syncclient::Usage>::read(const Node& node, syncclient::Usage& out, Reader& r) {
  // Arrays of the three values in order are read too; no writer makes them.
  syncclient::UsageWire w;
  if (!ReadTraits<syncclient::UsageWire>::read(node, w, r)) return false;
  // Filled by position, and the first two values have the same type, so swapping them would still
  // compile.
  out = syncclient::Usage{w.input_tokens, w.output_tokens, w.cost_usd};
  return true;
}

// `out` is assigned only after the wire record was read in full, so a refused node leaves the
// caller's step as it was.
bool ReadTraits<ChatStep>::read(const Node& node, ChatStep& out, Reader& r) {
  if (!node.is_object()) return r.invalid_type(node, "a chat step object");
  const Node* tag = syncclient::wire::find_tag(node, "kind", r);
  if (!tag) return false;
  auto kind = contracts::from_word<contracts::ChatStepKind>(tag->str);
  if (!kind) {
    constexpr auto& table = EnumWords<contracts::ChatStepKind>::words;
    // Collects the known words, the first half of each table pair, so that the refusal can list
    // what would have been accepted. A new kind appears there as soon as it is in the table.
    std::array<std::string_view, table.size()> names{};
    for (std::size_t k = 0; k < table.size(); ++k) names[k] = table[k].first;
    return r.unknown_variant(tag->str, names.data(), names.size(), tag->end);
  }
  using namespace syncclient;
  switch (*kind) {
    case contracts::ChatStepKind::Text: {
      TextWire w;
      if (!read_wire(node, w, r)) return false;
      out.step = ChatStep::Text{std::move(w.text)};
      return true;
    }
    case contracts::ChatStepKind::ToolCall: {
      ToolCallWire w;
      if (!read_wire(node, w, r)) return false;
      out.step = ChatStep::ToolCall{std::move(w.name), std::move(w.arguments)};
      return true;
    }
    case contracts::ChatStepKind::Citation: {
      CitationWire w;
      if (!read_wire(node, w, r)) return false;
      out.step = ChatStep::Citation{w.vault, std::move(w.path.text), std::move(w.anchor)};
      return true;
    }
    case contracts::ChatStepKind::Confirm: {
      ConfirmWire w;
      if (!read_wire(node, w, r)) return false;
      std::optional<std::string> to;
      // Unwraps the checked path to a plain string while keeping absent as absent; an absent `to`
      // must not become an empty path.
      if (w.to) to = std::move(w.to->text);
      out.step = ChatStep::Confirm{std::move(w.id), std::move(w.action), w.vault, std::move(w.path.text), std::move(to),
                                   w.rewrites};
      return true;
    }
    case contracts::ChatStepKind::Done: {
      DoneWire w;
      if (!read_wire(node, w, r)) return false;
      out.step = ChatStep::Done{w.usage};
      return true;
    }
    case contracts::ChatStepKind::Error: {
      ErrorWire w;
      if (!read_wire(node, w, r)) return false;
      out.step = ChatStep::Error{std::move(w.message.text)};
      return true;
    }
  }
  // Each case returns, so this is reached only by a kind that is in the word table but has no case
  // above.
  return r.fail("unknown step", tag->end);
}

}  // namespace tarnelo::base::json
