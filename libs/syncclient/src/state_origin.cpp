/*
 * Converts the origin of a change to compact JSON text and back. Kinds that carry an id or a job
 * name become an object with one key, and the others a bare word. The switch in the writer and the
 * carries_value test and switch in the reader name the same three kinds and have to change
 * together, or text written here would not read back.
 */
#include "syncclient/state_origin.hpp"

#include "contracts/json_types.hpp"

#include <array>

namespace tarnelo::syncclient {

using contracts::OriginKind;

nlohmann::json change_origin_json(const ChangeOrigin& origin) {
  auto word = std::string(contracts::word_of(origin.kind));
  switch (origin.kind) {
    case OriginKind::Device:
    // The doubled braces matter: nlohmann::json turns a list of pairs that start with a string
    // into an object, here {word: id}.
    case OriginKind::Peer: return nlohmann::json{{word, origin.id.str()}};
    case OriginKind::Job: return nlohmann::json{{word, origin.job}};
    default: return word;
  }
}

std::string change_origin_text(const ChangeOrigin& origin) {
  return base::json::dump_compact(change_origin_json(origin));
}

tl::expected<ChangeOrigin, std::string> parse_change_origin(std::string_view text) {
  auto origin = base::json::read_text<ChangeOrigin>(text);
  if (!origin) return tl::unexpected(std::move(origin.error().message));
  return std::move(*origin);
}

}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

// Fills out before the value is parsed, so after a false return out may already hold the new kind
// with an empty id or job.
bool ReadTraits<syncclient::ChangeOrigin>::read(const Node& node, syncclient::ChangeOrigin& out, Reader& r) {
  constexpr auto& table = EnumWords<contracts::OriginKind>::words;
  std::array<std::string_view, table.size()> names{};
  // The list of known words serves only the error for an unknown one.
  for (std::size_t k = 0; k < table.size(); ++k) names[k] = table[k].first;
  auto carries_value = [](contracts::OriginKind kind) {
    return kind == contracts::OriginKind::Device || kind == contracts::OriginKind::Peer || kind == contracts::OriginKind::Job;
  };

  if (node.is_string()) {
    auto kind = contracts::from_word<contracts::OriginKind>(node.str);
    if (!kind) return r.unknown_variant(node.str, names.data(), names.size(), node.end);
    // A bare word cannot supply the id or job these kinds need, so it is refused rather than read
    // with an empty value.
    if (carries_value(*kind)) return r.fail("invalid type: unit variant, expected newtype variant", node.end);
    out = syncclient::ChangeOrigin{*kind, {}, {}};
    return true;
  }
  if (!node.is_object()) return r.invalid_type(node, "string or map");
  if (node.members.size() != 1) return r.invalid_value(node, "map with a single key");
  const Member& m = node.members.front();
  auto kind = contracts::from_word<contracts::OriginKind>(m.key);
  if (!kind) return r.unknown_variant(m.key, names.data(), names.size(), m.key_end);
  out = syncclient::ChangeOrigin{*kind, {}, {}};
  switch (*kind) {
    case contracts::OriginKind::Device:
    case contracts::OriginKind::Peer: return ReadTraits<contracts::Ulid>::read(m.value, out.id, r);
    case contracts::OriginKind::Job: return ReadTraits<std::string>::read(m.value, out.job, r);
    default:
      // A kind without a value may also come as an object, but only with null: {word: null} reads
      // the same as the bare word.
      if (!m.value.is_null()) return r.invalid_type(m.value, "unit variant");
      return true;
  }
}

}  // namespace tarnelo::base::json
