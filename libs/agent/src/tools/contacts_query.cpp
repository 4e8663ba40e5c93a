#include "agent/tools/tools.hpp"
#include "collections.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"
#include <ical/line.hpp>
#include <ical/text.hpp>
#include <vcard/contact.hpp>
#include <vcard/vcard.hpp>

namespace tarnelo::agent {

namespace {

// The one card of a file. A card without UID is still a contact here (its
// id is empty), so only the reader's own refusals leave a file out.
std::optional<ical::Component> read_card(std::string_view text) {
  auto card = vcard::parse_vcard(text);
  if (card) return std::move(*card);
  if (card.error().kind != vcard::VcardError::Kind::Invalid || card.error().message != "missing UID") return std::nullopt;
  auto components = ical::parse_content_lines(text);
  if (!components || components->size() != 1 || (*components)[0].name != "VCARD") return std::nullopt;
  return std::move((*components)[0]);
}

nlohmann::json first_text(const std::vector<ical::Property>& properties, std::string_view name) {
  for (const auto& p : properties)
    if (ical::iequals_ascii(p.name, name)) return ical::unescape_text(p.value);
  return nullptr;
}

class ContactsQueryTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "contacts_query"; }
  std::string_view description() const override {
    return "Lists contacts in the readable address books, optionally filtered by a search string.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}, {"vault", {{"type", "string"}}}}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    std::optional<std::string> search;
    if (arguments.is_object())
      if (auto it = arguments.find("q"); it != arguments.end() && it->is_string())
        search = base::lower_case(it->get_ref<const std::string&>());
    auto files = list_collection_files(ctx(), *vault, "Contacts", ".vcf");
    TARNELO_TRY(files);
    nlohmann::json contacts = nlohmann::json::array();
    for (const auto& file : *files) {
      auto text = read_vault_text(*ctx().files, *vault, file.path);
      TARNELO_TRY(text);
      auto card = read_card(*text);
      if (!card) continue;
      const auto& props = card->properties;
      auto id = first_text(props, "UID");
      auto org = vcard::vcard_org(props);
      nlohmann::json entry = {{"id", id.is_null() ? nlohmann::json("") : id},
                              {"book", file.collection},
                              {"fn", vcard::vcard_fn(props)},
                              {"emails", vcard::vcard_emails(props)},
                              {"phones", vcard::vcard_phones(props)},
                              {"org", org ? nlohmann::json(*org) : nlohmann::json(nullptr)},
                              {"note", first_text(props, "NOTE")},
                              {"page", first_text(props, "X-TARNELO-PAGE")},
                              {"path", file.path}};
      if (search && base::lower_case(entry.dump()).find(*search) == std::string::npos) continue;
      contacts.push_back(std::move(entry));
    }
    return nlohmann::json{{"contacts", std::move(contacts)}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_contacts_query_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<ContactsQueryTool>(std::move(context));
}

}  // namespace tarnelo::agent
