// The vault templates built into the program: a fixed table of files, each
// template with a descriptor "<id>/template.yaml".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnelo::app {

struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
  bool needs_model = false;
};

// (path, text) in table order; the path is "<template id>/<path in the vault>".
const std::vector<std::pair<std::string_view, std::string_view>>& template_files();
// The descriptors that read, "blank" first, then by id.
std::vector<TemplateInfo> builtin_templates();

}  // namespace tarnelo::app
