/*
 * Stores a file from the conversation's uploads in a vault, without ever replacing a file that is
 * already there. The upload is looked up by id in the run's context, and the target is built from
 * a folder that must pass a name test plus a plain file name. An existing target is caught twice,
 * by a stat beforehand and by a create-only write.
 */
#include "agent/tools/tools.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>
#include <vaultstore/content.hpp>

namespace tarnelo::agent {

namespace {

// Accepts a folder if any part is exactly Sources, or if the last part is exactly Attachments. So
// Home/Sources/Garden and Home/Attachments pass, while Attachments/Old and MySources do not.
bool attachment_folder(std::string_view folder) {
  std::string_view last;
  bool sources = false;
  std::size_t start = 0;
  // The last part has no slash after it, so the folder's end stands in for one. For "Sources" the
  // end is 7 and start becomes 8, which is past the size and ends the loop.
  while (start <= folder.size()) {
    std::size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    last = folder.substr(start, slash - start);
    sources = sources || last == "Sources";
    start = slash + 1;
  }
  return sources || last == "Attachments";
}

class SaveAttachmentTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "save_attachment"; }
  std::string_view description() const override {
    return "Saves a file the person attached to this conversation into Sources/<Area>/ or Attachments/ of a vault.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"upload", {{"type", "string"}, {"description", "The upload id"}}},
              {"folder", {{"type", "string"}, {"description", "Sources/<Area> or Attachments"}}},
              {"name", {{"type", "string"}, {"description", "File name; the upload's own name by default"}}},
              {"vault", {{"type", "string"}}}}},
            {"required", {"upload", "folder"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto id = text_argument(arguments, "upload");
    TARNELO_TRY(id);
    // Points into the context's upload list, where the bytes stay; it is null when no id matches.
    const Upload* upload = nullptr;
    for (const auto& u : ctx().uploads)
      if (u.id == *id) {
        upload = &u;
        break;
      }
    if (!upload) return tl::unexpected(ToolError::not_found("upload " + *id));
    auto folder = tool_arg_path(arguments, "folder");
    TARNELO_TRY(folder);
    if (!attachment_folder(*folder))
      return tl::unexpected(ToolError::invalid("folder must be Sources/<Area> or Attachments"));
    std::string name = upload->name;
    if (auto it = arguments.find("name"); it != arguments.end() && it->is_string()) name = it->get<std::string>();
    // A slash in the name would add folders behind the one just tested, so Attachments with the
    // name "Old/a.pdf" is refused.
    if (name.find('/') != std::string::npos) return tl::unexpected(ToolError::invalid("name must be a file name"));
    auto path = contracts::child_vault_path(*folder, name);
    if (!path) return tl::unexpected(ToolError::invalid(contracts::path_error_text(path.error())));
    // Access is checked on the finished path, since the name is part of what the scopes are asked
    // about.
    TARNELO_TRY(check_write_access(ctx(), *vault, *path));
    const std::string taken = *path + " exists; choose another name";
    auto there = ctx().files->stat_store_path(*vault, *path);
    // Only a clear not-found lets the write go ahead; a file, a folder or any other stat error
    // stops here.
    if (there || !there.error().is<contracts::StoreError::NotFound>()) return tl::unexpected(ToolError::failed(taken));
    // Create-only: a file that appeared since the check is a conflict, not overwritten.
    WriteOptions options;
    options.parent_rev = 0;
    options.origin = ctx().origin;
    auto written =
        ctx().files->write_store_file(*vault, *path, vaultstore::content_from_text(upload->bytes), std::move(options));
    if (!written) {
      // Losing the race to another writer gives the same message as finding the file in the first
      // check, so the caller's remedy is the same: choose another name.
      if (written.error().is<contracts::StoreError::Conflict>()) return tl::unexpected(ToolError::failed(taken));
      return tl::unexpected(tool_error_from_store(written.error()));
    }
    return nlohmann::json{{"path", *path}, {"bytes", upload->bytes.size()}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_save_attachment_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<SaveAttachmentTool>(std::move(context));
}

}  // namespace tarnelo::agent
