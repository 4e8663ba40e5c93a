// The vault templates built into the program: a fixed table of files, each
// template with a descriptor "<id>/template.yaml".
#pragma once

#include "base/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnelo::app {

// A template as template_list answers it.
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
  bool needs_model = false;
  static constexpr std::string_view json_name = "Template";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &TemplateInfo::id), json::field("name", &TemplateInfo::name),
                      json::field("description", &TemplateInfo::description),
                      json::field("needsModel", &TemplateInfo::needs_model)};
  }
};

// (path, text) in table order; the path is "<template id>/<path in the vault>".
const std::vector<std::pair<std::string_view, std::string_view>>& template_files();
// The descriptors that read, "blank" first, then by id.
std::vector<TemplateInfo> builtin_templates();

}  // namespace tarnelo::app
