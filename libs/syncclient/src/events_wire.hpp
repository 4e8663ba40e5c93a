// Pieces shared by the event and step readers: a vault path field that must
// pass check_vault_path (held in NFC), and the lookup of a union's tag member.
#pragma once

#include "base/json.hpp"
#include "contracts/vault_path.hpp"

#include <string>
#include <string_view>

namespace tarnelo::syncclient::wire {

struct VaultPathText {
  std::string text;
};

// The tag member of an object (`type` of an event, `kind` of a step): exactly
// one, holding a string. Nullptr after recording the refusal in `r`.
const base::json::Node* find_tag(const base::json::Node& object, std::string_view key,
                                      base::json::Reader& r);

}  // namespace tarnelo::syncclient::wire

namespace tarnelo::base::json {

template <>
struct ReadTraits<syncclient::wire::VaultPathText> {
  static bool read(const Node& node, syncclient::wire::VaultPathText& out, Reader& r) {
    if (!node.is_string()) return r.invalid_type(node, "a vault path");
    auto checked = contracts::check_vault_path(node.str);
    if (!checked) return r.fail_at_end(contracts::path_error_text(checked.error()), node);
    out.text = std::move(*checked);
    return true;
  }
  static std::string expecting() { return "a vault path"; }
};

}  // namespace tarnelo::base::json
