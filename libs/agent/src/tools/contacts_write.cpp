/*
 * Builds one vCard from the tool's arguments and writes it under a freshly generated id, so two
 * calls with the same arguments make two cards rather than updating one. The vault, book and name
 * are settled first, then write access to the finished path is checked, and only then is the text
 * put together and stored. The answer is JSON holding the id and the path, so later calls can name
 * the file.
 */
#include "agent/tools/tools.hpp"
#include "collections.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

class ContactsWriteTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "contacts_write"; }
  std::string_view description() const override {
    return "Creates a contact as a vCard 4.0 file in an address book folder in the write scope.";
  }
  nlohmann::json schema() const override {
    const nlohmann::json texts = {{"type", "array"}, {"items", {{"type", "string"}}}};
    return {{"type", "object"},
            {"properties",
             {{"book", {{"type", "string"}, {"description", "Book name, or the book folder's path"}}},
              {"fn", {{"type", "string"}}},
              {"emails", texts},
              {"phones", texts},
              {"org", {{"type", "string"}}},
              {"note", {{"type", "string"}}},
              {"vault", {{"type", "string"}}}}},
            {"required", {"book", "fn"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto book = text_argument(arguments, "book");
    TARNELO_TRY(book);
    auto fn = text_argument(arguments, "fn");
    TARNELO_TRY(fn);
    const std::string id = Ulid::generate().str();
    // A slash decides how the book is read: "Work" becomes Contacts/Work, while "Family/Cards" is
    // used as the folder itself.
    const std::string folder = book->find('/') != std::string::npos ? *book : "Contacts/" + *book;
    // The joined path is wrapped in a small JSON object so that it passes through the same
    // tool_arg_path step as a path given directly as an argument.
    auto path = tool_arg_path(nlohmann::json{{"p", folder + "/" + id + ".vcf"}}, "p");
    TARNELO_TRY(path);
    TARNELO_TRY(check_write_access(ctx(), *vault, *path));

    std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + id + "\r\nFN:" + escape_property_text(*fn) + "\r\n";
    // The lists are optional and read leniently: a value that is not an array is skipped, and so
    // is an item that is not a string. For example ["555", 7] yields a single TEL line and no
    // error.
    for (auto [key, property] : {std::pair{"emails", "EMAIL:"}, std::pair{"phones", "TEL:"}}) {
      auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_array()) continue;
      for (const auto& item : *it)
        if (item.is_string()) text += property + escape_property_text(item.get_ref<const std::string&>()) + "\r\n";
    }
    // These two take a single string each; a missing or non-string value simply leaves the
    // property out.
    for (auto [key, property] : {std::pair{"org", "ORG:"}, std::pair{"note", "NOTE:"}})
      if (auto it = arguments.find(key); it != arguments.end() && it->is_string())
        text += property + escape_property_text(it->get_ref<const std::string&>()) + "\r\n";
    text += "END:VCARD\r\n";
    auto written = write_vault_file(ctx(), *vault, *path, std::move(text));
    TARNELO_TRY(written);
    return nlohmann::json{{"id", id}, {"path", *path}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_contacts_write_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<ContactsWriteTool>(std::move(context));
}

}  // namespace tarnelo::agent
