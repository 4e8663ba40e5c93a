#include "yaml_value.hpp"

#include <markdown/frontmatter.hpp>

#include <yaml-cpp/yaml.h>

namespace tarnelo::agent {

tl::expected<YamlRead, std::string> read_yaml_value(const std::string& raw) {
  // YAML reads CR LF and a lone CR as line breaks; the reader here wants LF.
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') text += raw[i];
    else if (i + 1 >= raw.size() || raw[i + 1] != '\n') text += '\n';
  }
  auto loaded = markdown::load_yaml_documents(text);
  if (!loaded) {
    if (loaded.error().too_deep) return tl::unexpected(std::string("it nests too deeply"));
    return tl::unexpected(loaded.error().message.empty() ? std::string("unreadable") : loaded.error().message);
  }
  std::vector<YAML::Node> documents = std::move(*loaded);
  if (documents.size() > 1) return tl::unexpected(std::string("more than one YAML document"));
  // No document at all is an empty one: null, not a mapping.
  const YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
  markdown::YamlBudget budget;
  budget.values_left = markdown::kYamlValueAllowance + 2 * text.size();
  YamlRead out;
  out.mapping = root.IsMap();
  out.value = markdown::yaml_to_json(root, budget);
  if (budget.overrun == markdown::YamlBudget::Overrun::Values) return tl::unexpected(std::string("it expands to too many values"));
  if (budget.overrun == markdown::YamlBudget::Overrun::Depth) return tl::unexpected(std::string("it nests too deeply"));
  return out;
}

}  // namespace tarnelo::agent
