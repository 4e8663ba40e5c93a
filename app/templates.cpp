#include "app/templates.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace tarnelo::app {

namespace {

constexpr std::string_view kCalendarYaml = "displayName: Personal\ncolor: '#3d6fb4'\n";
constexpr std::string_view kBookYaml = "displayName: Personal\n";

constexpr std::string_view kBlankTemplate =
    "id: blank\n"
    "name: Blank\n"
    "description: An empty vault with a Personal calendar and address book. Shape it as you go.\n"
    "needsModel: false\n";

constexpr std::string_view kSecondBrainTemplate =
    "id: second-brain\n"
    "name: Second brain\n"
    "description: Sources go in, a wiki grows out of them. Daily notes, subject pages and deliverables, with the "
    "ingest, lint, morning brief and delegated jobs set up.\n"
    "needsModel: true\n";

constexpr std::string_view kBrief =
    "# Morning brief\n"
    "\n"
    "Read yesterday's and today's daily notes, the open tasks due within a week and the calendar of the day.\n"
    "Write a short brief at the top of today's daily note: what is due, what moved, what needs a decision.\n"
    "Link every item to the page it comes from. Change nothing else.\n";

constexpr std::string_view kChat =
    "# Assistant chat\n"
    "\n"
    "Answer from the pages of this vault first and link them. Say so when the vault does not hold the answer.\n"
    "File new knowledge as wiki pages only when asked, and keep Wiki/index.md and Wiki/log.md up to date when you do.\n";

constexpr std::string_view kDelegated =
    "# Delegated work\n"
    "\n"
    "Pick up tasks tagged #delegate. Do the work they describe inside this vault, put the result in a page under\n"
    "Deliverables/, link it from the task and check the task off. Leave a question in the task when it is unclear.\n";

constexpr std::string_view kIngest =
    "# Ingest\n"
    "\n"
    "For every new file under Sources/, write or update the subject pages under Wiki/ it touches.\n"
    "Quote sparingly, cite the source page, and add one line per source to Wiki/log.md.\n";

constexpr std::string_view kLint =
    "# Lint review\n"
    "\n"
    "Look for broken links, orphan pages, duplicate subjects and claims without a source in Wiki/.\n"
    "Write the findings as a checklist in today's daily note. Fix nothing by yourself.\n";

constexpr std::string_view kSystem =
    "# Rules for every job\n"
    "\n"
    "Work only inside this vault. Prefer small edits to rewrites. Never delete a page: move it to Archive/ instead.\n"
    "Write in the language of the page you edit.\n";

constexpr std::string_view kJobs =
    "jobs:\n"
    "  - name: ingest\n"
    "    rules: ingest.md\n"
    "    system: system.md\n"
    "    when: on-change Sources/\n"
    "  - name: lint\n"
    "    rules: lint.md\n"
    "    system: system.md\n"
    "    when: weekly mon 07:00\n"
    "  - name: brief\n"
    "    rules: brief.md\n"
    "    system: system.md\n"
    "    when: daily 06:30\n"
    "  - name: delegated\n"
    "    rules: delegated.md\n"
    "    system: system.md\n"
    "    when: hourly\n";

constexpr std::string_view kAgents =
    "# This vault\n"
    "\n"
    "- Daily/: one note per day, made from Templates/Daily.md.\n"
    "- Sources/: what came in: web pages, PDF files, notes. Never edited after capture.\n"
    "- Wiki/: subject pages grown from the sources; Wiki/index.md lists them, Wiki/log.md records each change.\n"
    "- Deliverables/: finished work.\n"
    "- Calendar/ and Contacts/: the calendars and address books.\n"
    "\n"
    "Link pages with [[wiki links]]. Keep one subject per page.\n";

constexpr std::string_view kHome =
    "# Home\n"
    "\n"
    "- [[Wiki/index|Wiki]]\n"
    "- Today's note lives in Daily/.\n"
    "- Drop sources into Sources/ and the ingest job files them.\n";

constexpr std::string_view kDaily =
    "# {{date}}\n"
    "\n"
    "## Plan\n"
    "\n"
    "- [ ] \n"
    "\n"
    "## Notes\n";

constexpr std::string_view kPage =
    "# {{title}}\n"
    "\n"
    "## Summary\n"
    "\n"
    "## Sources\n";

constexpr std::string_view kSubject =
    "# {{title}}\n"
    "\n"
    "## What it is\n"
    "\n"
    "## Key points\n"
    "\n"
    "## Related\n"
    "\n"
    "## Sources\n";

constexpr std::string_view kWikiIndex =
    "# Wiki\n"
    "\n"
    "Subject pages, one line each.\n";

constexpr std::string_view kWikiLog =
    "# Wiki log\n"
    "\n"
    "One line per change to the wiki, newest last.\n";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& template_files() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"blank/Calendar/Personal/calendar.yaml", kCalendarYaml},
      {"blank/Contacts/Personal/book.yaml", kBookYaml},
      {"blank/template.yaml", kBlankTemplate},
      {"second-brain/.tarnelo/agent/brief.md", kBrief},
      {"second-brain/.tarnelo/agent/chat.md", kChat},
      {"second-brain/.tarnelo/agent/delegated.md", kDelegated},
      {"second-brain/.tarnelo/agent/ingest.md", kIngest},
      {"second-brain/.tarnelo/agent/lint.md", kLint},
      {"second-brain/.tarnelo/agent/system.md", kSystem},
      {"second-brain/.tarnelo/jobs.yaml", kJobs},
      {"second-brain/AGENTS.md", kAgents},
      {"second-brain/Calendar/Personal/calendar.yaml", kCalendarYaml},
      {"second-brain/Contacts/Personal/book.yaml", kBookYaml},
      {"second-brain/Home.md", kHome},
      {"second-brain/Templates/Daily.md", kDaily},
      {"second-brain/Templates/Page.md", kPage},
      {"second-brain/Templates/Subject.md", kSubject},
      {"second-brain/Wiki/index.md", kWikiIndex},
      {"second-brain/Wiki/log.md", kWikiLog},
      {"second-brain/template.yaml", kSecondBrainTemplate},
  };
  return table;
}

namespace {
// One YAML document with exactly the four keys of the right types.
std::optional<TemplateInfo> read_descriptor(std::string_view text) {
  try {
    auto docs = YAML::LoadAll(std::string(text));
    if (docs.size() != 1 || !docs[0].IsMap()) return std::nullopt;
    std::set<std::string> seen;
    TemplateInfo info;
    int found = 0;
    for (const auto& kv : docs[0]) {
      std::string key = kv.first.as<std::string>();
      if (!seen.insert(key).second) return std::nullopt;
      const YAML::Node& v = kv.second;
      auto is_plain_bool = [&] { return v.IsScalar() && v.Tag() != "!" && (v.Scalar() == "true" || v.Scalar() == "false"); };
      if (key == "id" || key == "name" || key == "description") {
        if (!v.IsScalar()) return std::nullopt;
        (key == "id" ? info.id : key == "name" ? info.name : info.description) = v.Scalar();
        ++found;
      } else if (key == "needsModel") {
        if (!is_plain_bool()) return std::nullopt;
        info.needs_model = v.Scalar() == "true";
        ++found;
      }
    }
    if (found != 4) return std::nullopt;
    return info;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::vector<TemplateInfo> builtin_templates() {
  std::vector<TemplateInfo> out;
  for (const auto& [path, text] : template_files()) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(slash + 1) != "template.yaml") continue;
    if (auto info = read_descriptor(text)) out.push_back(std::move(*info));
  }
  std::stable_sort(out.begin(), out.end(), [](const TemplateInfo& a, const TemplateInfo& b) {
    if ((a.id == "blank") != (b.id == "blank")) return a.id == "blank";
    return a.id < b.id;
  });
  return out;
}

}  // namespace tarnelo::app
