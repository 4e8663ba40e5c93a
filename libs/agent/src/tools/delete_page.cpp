/*
 * Deletes a single file after the user has agreed, and only in a chat run. The file's revision is
 * taken before the question is asked and handed to the store with the delete, which ties the
 * user's answer to the file as it was at that moment. Failures from the store are turned into tool
 * errors, with a conflict worded separately.
 */
#include "agent/confirm.hpp"
#include "agent/tools/tools.hpp"
#include "confirm_change.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

class DeletePageTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "delete_page"; }
  std::string_view description() const override {
    return "Deletes one file; it goes to the vault's trash for thirty days. The user is asked to allow it first.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"vault", {{"type", "string"}}}}},
            {"required", {"path"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    // This comes first because the delete depends on a person's answer; a job ends here before
    // anything is looked up.
    if (ctx().is_job) return tl::unexpected(ToolError::denied("delete_page is chat only"));
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto path = tool_arg_path(arguments, "path");
    TARNELO_TRY(path);
    auto entry = check_tool_file(ctx(), *vault, *path);
    TARNELO_TRY(entry);
    ConfirmRequest request{*vault, *path, std::nullopt, std::nullopt, ConfirmAction::Delete};
    // A refusal returns from here, so the store is not touched unless the confirmation succeeds.
    TARNELO_TRY(confirm_change(ctx(), request, "deleting " + *path));
    WriteOptions options;
    // If the file is saved again while the question is open, its revision no longer equals this
    // one and the store answers with a conflict.
    options.parent_rev = entry->rev;
    options.origin = ctx().origin;
    auto deleted = ctx().files->delete_store_path(*vault, *path, std::move(options));
    if (!deleted) {
      if (deleted.error().is<contracts::StoreError::Conflict>())
        return tl::unexpected(ToolError::failed(*path + " changed while waiting; nothing was deleted, read it again"));
      return tl::unexpected(tool_error_from_store(deleted.error()));
    }
    return "deleted " + *path + "; it stays in the vault's trash for thirty days";
  }
};

}  // namespace

std::shared_ptr<Tool> make_delete_page_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<DeletePageTool>(std::move(context));
}

}  // namespace tarnelo::agent
