#include "agent/tools/tools.hpp"

#include "yaml_value.hpp"
#include "base/try.hpp"


namespace tarnelo::agent {

namespace {

constexpr std::string_view kPageTypes[] = {"source",  "entity",      "concept", "synthesis", "subject",
                                           "deliverable", "daily", "company", "report"};

ToolError refuse(std::string text) { return ToolError::invalid(std::move(text)); }

bool has_wiki_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "Wiki") return true;
    start = slash + 1;
  }
  return false;
}

tl::expected<nlohmann::json, ToolError> read_block(const std::string& yaml) {
  auto read = read_yaml_value(yaml);
  if (!read) return tl::unexpected(refuse("frontmatter is not YAML: " + read.error()));
  if (!read->mapping || !read->value.is_object()) return tl::unexpected(refuse("frontmatter must be a mapping"));
  return std::move(read->value);
}

class WritePageTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "write_page"; }
  std::string_view description() const override {
    return "Writes a whole markdown page at a vault-relative path. Pages under Wiki/ need YAML frontmatter with a type.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}, {"vault", {{"type", "string"}}}}},
            {"required", {"path", "content"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto path = tool_arg_path(arguments, "path");
    TARNELO_TRY(path);
    auto content = text_argument(arguments, "content");
    TARNELO_TRY(content);
    TARNELO_TRY(check_write_access(ctx(), *vault, *path));
    if (path->ends_with(".md"))
      TARNELO_TRY(check_wiki_rules(*path, *content));
    auto written = write_vault_file(ctx(), *vault, *path, std::move(*content));
    TARNELO_TRY(written);
    return "wrote " + *path + " (" + std::to_string(written->size) + " bytes, rev " + std::to_string(written->rev) + ")";
  }
};

}  // namespace

tl::expected<void, ToolError> check_wiki_rules(std::string_view path, std::string_view content) {
  const bool wiki = has_wiki_segment(path);
  std::size_t open = 0;
  if (content.starts_with("---\n")) open = 4;
  else if (content.starts_with("---\r\n")) open = 5;
  if (open == 0) {
    if (wiki) return tl::unexpected(refuse("pages under Wiki/ need YAML frontmatter with a type"));
    return {};
  }
  const std::string_view rest = content.substr(open);
  std::size_t end = rest.find("\n---\n");
  if (end == std::string_view::npos) end = rest.find("\n---\r\n");
  if (end == std::string_view::npos && rest.size() >= 4 && rest.ends_with("\n---")) end = rest.size() - 4;
  if (end == std::string_view::npos) return tl::unexpected(refuse("frontmatter is not closed with ---"));
  auto block = read_block(std::string(rest.substr(0, end)));
  TARNELO_TRY(block);
  const auto& fm = *block;
  if (auto it = fm.find("type"); it != fm.end()) {
    bool known = false;
    if (it->is_string())
      for (auto t : kPageTypes) known = known || it->get_ref<const std::string&>() == t;
    if (!known)
      return tl::unexpected(refuse(
          "type must be one of source, entity, concept, synthesis, subject, deliverable, daily, company, report"));
  } else if (wiki) {
    return tl::unexpected(refuse("pages under Wiki/ need a type"));
  }
  if (auto it = fm.find("tags"); it != fm.end()) {
    bool texts = it->is_array();
    if (texts)
      for (const auto& t : *it) texts = texts && t.is_string();
    if (!texts) return tl::unexpected(refuse("tags must be a list of strings"));
  }
  for (const char* key : {"created", "updated"}) {
    auto it = fm.find(key);
    if (it != fm.end() && it->is_string() && !parse_whole_date(it->get_ref<const std::string&>()))
      return tl::unexpected(refuse(std::string(key) + " must be YYYY-MM-DD"));
  }
  return {};
}

bool wiki_page_path(std::string_view path) { return path.size() >= 3 && path.ends_with(".md") && has_wiki_segment(path); }

std::shared_ptr<Tool> make_write_page_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<WritePageTool>(std::move(context));
}

}  // namespace tarnelo::agent
