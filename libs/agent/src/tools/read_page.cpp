/*
 * Returns the text of a page, or of one section of it, cut to a fixed number of characters. Access
 * is decided before the file is read, and the section is picked before the cut, so a section deep
 * inside a long page can still be reached. A page is recorded as read only when the call succeeds.
 */
#include "agent/sections.hpp"
#include "agent/tools/tools.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

class ReadPageTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "read_page"; }
  std::string_view description() const override {
    return "Reads a page or file by vault-relative path. With `heading` (as a search hit gives it) returns only that "
           "section: the heading through the next heading of the same or higher level. Read sections, not whole long "
           "pages.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}}},
              {"heading", {{"type", "string"}, {"description", "Return only this section"}}},
              {"vault", {{"type", "string"}}}}},
            {"required", {"path"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto path = tool_arg_path(arguments, "path");
    TARNELO_TRY(path);
    // Out-of-scope paths get the not-found answer, naming the vault and path, instead of a denial.
    if (!may_access(ctx().access, ctx().access.read_scopes, *vault, *path, false))
      return tl::unexpected(ToolError::not_found(vault->str() + ":" + *path));
    auto text = read_vault_text(*ctx().files, *vault, *path);
    TARNELO_TRY(text);
    std::string result = std::move(*text);
    if (auto it = arguments.find("heading"); it != arguments.end() && it->is_string()) {
      // A heading of nothing but white space counts as not given and returns the whole page.
      const std::string wanted(base::trim_unicode(it->get_ref<const std::string&>()));
      if (!wanted.empty()) {
        auto section = find_section(result, wanted);
        // The error lists the headings the page does have, joined as "A | B", so the caller can
        // retry with an exact one without reading the page.
        if (auto* missing = std::get_if<NoSuchHeading>(&section)) {
          std::string message = "no heading \"" + wanted + "\" in " + *path;
          if (missing->headings.empty()) {
            message += "; the page has no headings";
          } else {
            message += "; its headings are: ";
            for (std::size_t i = 0; i < missing->headings.size(); ++i)
              message += (i ? " | " : "") + missing->headings[i];
          }
          return tl::unexpected(ToolError::not_found(std::move(message)));
        }
        result = std::move(std::get<SectionFound>(section).text);
      }
    }
    cut_to_limit(result);
    // Placed after every error return, so a missing heading or a failed read leaves no trace in
    // the context.
    ctx().add_page_read(*vault, *path);
    return result;
  }

 private:
  static void cut_to_limit(std::string& text) {
    // Count characters only as far as the limit, then cut on that character's start.
    std::size_t pos = 0, chars = 0;
    // Advances by bytes but counts characters, so pos always rests on the start of a character or
    // on the end of the text. Stopping at the limit also spares a walk through the rest of a long
    // file.
    while (pos < text.size() && chars < kReadPageLimit) {
      (void)base::utf8_next(text, pos);
      ++chars;
    }
    // A text of exactly the limit has pos at its end and gets no marker; one character more is cut
    // and marked. The marker itself comes on top of the limit.
    if (pos < text.size()) {
      text.resize(pos);
      text += "\n[truncated]";
    }
  }
};

}  // namespace

std::shared_ptr<Tool> make_read_page_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<ReadPageTool>(std::move(context));
}

}  // namespace tarnelo::agent
