#include "app/capture/item.hpp"

namespace tarnelo::app::capture {

tl::expected<SourceItem, json_rec::ReadError> read_source_item(const json_rec::Node& value) {
  return json_rec::read_node<SourceItem>(value);
}

std::optional<std::string> item_member(const nlohmann::json& item, std::string_view name) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(name);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tarnelo::app::capture
