#include "agent/tools/tools.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

class AppendLogTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "append_log"; }
  std::string_view description() const override {
    return "Appends one line to a log page; the path defaults to Wiki/log.md.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties", {{"line", {{"type", "string"}}}, {"path", {{"type", "string"}}}, {"vault", {{"type", "string"}}}}},
            {"required", {"line"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    std::string page = "Wiki/log.md";
    if (arguments.is_object() && arguments.contains("path")) {
      auto path = tool_arg_path(arguments, "path");
      TARNELO_TRY(path);
      page = std::move(*path);
    }
    auto raw = text_argument(arguments, "line");
    TARNELO_TRY(raw);
    const std::string_view line = base::trim_unicode(*raw);
    if (line.empty() || line.find('\n') != std::string_view::npos)
      return tl::unexpected(ToolError::invalid("line must be one non-empty line"));
    TARNELO_TRY(check_write_access(ctx(), *vault, page));
    // The write names the revision this read saw: a page changed in between
    // is refused, never overwritten.
    std::string content;
    std::uint64_t parent = 0;
    auto current = read_vault_text_to_edit(*ctx().files, *vault, page);
    if (current) {
      content = std::move(current->first);
      parent = current->second;
    } else if (current.error().kind != ToolErrorKind::NotFound) {
      return tl::unexpected(current.error());
    }
    if (!content.empty() && content.back() != '\n') content += '\n';
    if (!line.starts_with("- ")) content += "- ";
    content.append(line);
    content += '\n';
    auto written = write_vault_file_at(ctx(), *vault, page, std::move(content), parent);
    TARNELO_TRY(written);
    return "appended to " + page;
  }
};

}  // namespace

std::shared_ptr<Tool> make_append_log_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<AppendLogTool>(std::move(context));
}

}  // namespace tarnelo::agent
