/*
 * Answers with a JSON list of what lies under a folder, taken from list_vault_files. A listing
 * error of the not-found kind and an empty listing are treated alike, so the answer does not tell
 * a folder that is absent from one with nothing readable in it.
 */
#include "agent/tools/tools.hpp"

#include "base/time.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

class ListDirTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "list_dir"; }
  std::string_view description() const override {
    return "Lists the files and folders under a vault-relative folder that this run may read.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "Folder; empty for the vault root"}}},
              {"recursive", {{"type", "boolean"}}},
              {"vault", {{"type", "string"}}}}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    // Stays empty when no path is given, which stands for the vault root.
    std::string folder;
    if (arguments.is_object() && arguments.contains("path")) {
      auto path = tool_arg_path(arguments, "path");
      TARNELO_TRY(path);
      folder = std::move(*path);
    }
    // Only a JSON true turns recursion on; the string "true" or the number 1 leaves it off.
    const bool recursive = arguments.is_object() && arguments.value("recursive", nlohmann::json()) == true;
    auto listed = list_vault_files(ctx(), *vault, folder, recursive);
    // A folder that is not there looks like one holding nothing readable.
    const bool missing = !listed && listed.error().kind == ToolErrorKind::NotFound;
    // Other failures leave here, so below this line the listing is either present or known to be
    // missing. The next test relies on that and looks at missing before it dereferences.
    if (!listed && !missing) return tl::unexpected(listed.error());
    if ((missing || listed->empty()) && !folder.empty()) return tl::unexpected(ToolError::not_found(folder));
    // Reached only for the root: a vault root that is not found gives an empty list, not an error.
    if (missing) return nlohmann::json{{"entries", nlohmann::json::array()}}.dump();
    nlohmann::json entries = nlohmann::json::array();
    // Folders are reported with size 0 whatever their entry holds.
    for (const auto& e : *listed)
      entries.push_back({{"path", e.path},
                         {"isDir", e.is_dir},
                         {"size", e.is_dir ? std::uint64_t{0} : e.size},
                         {"modTime", base::format_rfc3339(e.mod_time)}});
    return nlohmann::json{{"entries", std::move(entries)}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_list_dir_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<ListDirTool>(std::move(context));
}

}  // namespace tarnelo::agent
