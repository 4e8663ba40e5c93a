#include "app/desktop/drafts.hpp"

#include "app/desktop/main_thread.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <list>

namespace tarnelo::app::desktop {

namespace {

constexpr std::string_view kDraftLog = "tarnelo_lib::desktop";

struct DraftMessage {
  std::string op;
  std::optional<std::string> vault;
  std::optional<std::string> path;
  std::optional<std::uint64_t> rev;
  std::optional<std::string> text;
  static constexpr std::string_view json_name = "DraftMessage";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("op", &DraftMessage::op), base::json::field("vault", &DraftMessage::vault),
                      base::json::field("path", &DraftMessage::path), base::json::field("rev", &DraftMessage::rev),
                      base::json::field("text", &DraftMessage::text)};
  }
};

// Oldest first; a draft sent again moves to the end (main thread only).
std::list<KeptDraft> g_drafts;
std::size_t g_bytes = 0;

std::list<KeptDraft>::iterator find_draft(std::string_view vault, std::string_view path) {
  return std::find_if(g_drafts.begin(), g_drafts.end(),
                      [&](const KeptDraft& d) { return d.vault == vault && d.path == path; });
}

void erase_draft(std::list<KeptDraft>::iterator at) {
  g_bytes -= at->text.size();
  g_drafts.erase(at);
}

tl::expected<std::string, std::string> keep(DraftMessage m) {
  // Ids and vault paths are bounded far below this; a name past it is no
  // note of the page's.
  constexpr std::size_t kNameBytes = 4096;
  if (!m.vault || !m.path || m.vault->empty() || m.path->empty() || m.vault->size() > kNameBytes ||
      m.path->size() > kNameBytes)
    return tl::unexpected(std::string("a kept draft names its vault and path"));
  if (auto old = find_draft(*m.vault, *m.path); old != g_drafts.end()) erase_draft(old);
  if (!m.text) return "null";
  if (m.text->size() > kKeptDraftBytes) {
    log::warn(kDraftLog, "unsaved text not kept by the shell: it is larger than it keeps",
              {{"vault", *m.vault}, {"bytes", m.text->size()}});
    return "null";
  }
  g_bytes += m.text->size();
  g_drafts.push_back(KeptDraft{std::move(*m.vault), std::move(*m.path), m.rev.value_or(0), std::move(*m.text)});
  while (g_drafts.size() > kKeptDrafts || g_bytes > kKeptDraftBytes) {
    log::warn(kDraftLog, "unsaved text no longer kept by the shell: newer text took its place",
              {{"vault", g_drafts.front().vault}});
    erase_draft(g_drafts.begin());
  }
  return "null";
}

std::string listed() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : g_drafts)
    out.push_back({{"path", d.path}, {"rev", d.rev}, {"text", d.text}, {"vault", d.vault}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

tl::expected<std::string, std::string> apply_draft_message(std::string_view message) {
  require_main_thread("keep the page's drafts");
  auto m = base::json::read_text<DraftMessage>(message);
  if (!m) return tl::unexpected("the draft message is not one: " + m.error().message);
  if (m->op == "keep") return keep(std::move(*m));
  if (m->op == "kept") return listed();
  return tl::unexpected("the draft message is not one: unknown op `" + m->op + "`");
}

std::vector<KeptDraft> kept_drafts() {
  require_main_thread("read the page's drafts");
  return {g_drafts.begin(), g_drafts.end()};
}

void mark_drafts_of_stopped_page() {
  require_main_thread("keep the page's drafts");
  for (auto& d : g_drafts) d.from_stopped_page = true;
}

bool holds_text_of_stopped_page() {
  require_main_thread("read the page's drafts");
  return std::any_of(g_drafts.begin(), g_drafts.end(), [](const KeptDraft& d) { return d.from_stopped_page; });
}

void forget_kept_drafts() {
  require_main_thread("forget the page's drafts");
  g_drafts.clear();
  g_bytes = 0;
}

}  // namespace tarnelo::app::desktop
