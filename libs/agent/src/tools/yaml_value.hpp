// One YAML document read as JSON with the front matter limits: aliases are
// counted at every use and nesting is bounded, so a hostile block cannot
// expand without end. Only one document may be there. The error is the
// reader's own text.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

namespace tarnelo::agent {

struct YamlRead {
  nlohmann::json value;
  bool mapping = false;  // the document's top node is a mapping (its tag ignored)
};
tl::expected<YamlRead, std::string> read_yaml_value(const std::string& raw);

}  // namespace tarnelo::agent
