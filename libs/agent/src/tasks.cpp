#include "agent/tasks.hpp"

#include "path_segments.hpp"

#include <contracts/unicode.hpp>
#include <ical/event.hpp>
#include <ical/line.hpp>
#include <ical/text.hpp>
#include <ical/value.hpp>
#include <markdown/lines.hpp>

#include <date/date.h>

#include <algorithm>
#include <unordered_map>
#include <mutex>

namespace tarnelo::agent {

using contracts::StoreError;
using contracts::VaultId;

namespace {

struct CacheKey {
  VaultId vault;
  std::string path;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept {
    return std::hash<VaultId>{}(k.vault) ^ (std::hash<std::string>{}(k.path) * 0x9E3779B97F4A7C15ull);
  }
};
struct TaskCache {
  std::mutex m;
  std::unordered_map<CacheKey, std::pair<contracts::HashText, FileTasksHandle>, CacheKeyHash> entries;
};
TaskCache& task_cache() {
  static TaskCache cache;
  return cache;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return ical::iequals_ascii(a, b); }

std::optional<std::string> property_date(const std::vector<ical::Property>& props, std::string_view name) {
  const ical::Property* p = ical::find_property(props, name);
  if (!p) return std::nullopt;
  auto value = ical::parse_datetime_property(*p);
  if (!value) return std::nullopt;
  const auto day = date::year_month_day(date::floor<date::days>(value->wall_clock()));
  return date::format("%Y-%m-%d", day);
}

std::optional<std::string> unescaped(const std::vector<ical::Property>& props, std::string_view name) {
  const ical::Property* p = ical::find_property(props, name);
  if (!p) return std::nullopt;
  return ical::unescape_text(p->value);
}

TaskPriority ical_priority(std::string_view text) {
  text = ical::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return TaskPriority::None;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return TaskPriority::None;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return TaskPriority::None;
  }
  if (n >= 1 && n <= 4) return TaskPriority::High;
  if (n == 5) return TaskPriority::Medium;
  if (n >= 6 && n <= 9) return TaskPriority::Low;
  return TaskPriority::None;
}

int priority_rank(const std::optional<std::string>& p) {
  if (!p) return 2;
  if (*p == "high") return 0;
  if (*p == "medium") return 1;
  return 3;
}

}  // namespace

std::string_view task_state_word(const TaskEntry& e) {
  if (e.done) return "done";
  if (e.mark == U'-') return "cancelled";
  return "open";
}

std::optional<std::string_view> task_priority_word(TaskPriority p) {
  switch (p) {
    case TaskPriority::High: return "high";
    case TaskPriority::Medium: return "medium";
    case TaskPriority::Low: return "low";
    case TaskPriority::None: return std::nullopt;
  }
  return std::nullopt;
}

nlohmann::ordered_json task_item_json(const TaskItem& t) {
  nlohmann::ordered_json j;
  j["vault"] = t.vault.str();
  j["path"] = t.path;
  j["line"] = t.line;
  j["raw"] = t.raw;
  j["text"] = t.text;
  j["kind"] = t.kind;
  j["state"] = t.state;
  if (t.due) j["due"] = *t.due;
  if (t.scheduled) j["scheduled"] = *t.scheduled;
  if (t.priority) j["priority"] = *t.priority;
  if (t.done_date) j["doneDate"] = *t.done_date;
  if (t.heading) j["heading"] = *t.heading;
  j["tags"] = t.tags;
  if (t.uid) j["uid"] = *t.uid;
  return j;
}

bool is_task_page_path(std::string_view path) {
  if (path.size() < 3 || !path.ends_with(".md") || hidden_segment(path)) return false;
  std::string_view first = path;
  while (first.starts_with('/')) first.remove_prefix(1);
  first = first.substr(0, first.find('/'));
  return first != "Templates";
}

bool is_calendar_ics_path(std::string_view path) {
  if (path.size() < 4 || !path.ends_with(".ics") || hidden_segment(path)) return false;
  for (auto s : path_segments(path))
    if (s == "Calendar") return true;
  return false;
}

FileTasks read_page_tasks(std::string_view text) {
  const auto page = markdown::parse_page(text);
  FileTasks out;
  if (page.frontmatter && page.frontmatter->is_object()) {
    const auto& fm = *page.frontmatter;
    if (auto it = fm.find("area"); it != fm.end() && it->is_string()) out.area = it->get<std::string>();
    if (auto it = fm.find("tags"); it != fm.end()) {
      if (it->is_string()) {
        const std::string s = it->get<std::string>();
        std::size_t start = 0;
        while (start <= s.size()) {
          std::size_t cut = s.find_first_of(", ", start);
          if (cut == std::string::npos) cut = s.size();
          std::string_view piece = contracts::trim_unicode(std::string_view(s).substr(start, cut - start));
          while (!piece.empty() && piece.front() == '#') piece.remove_prefix(1);
          if (!piece.empty()) out.tags.emplace_back(piece);
          start = cut + 1;
        }
      } else if (it->is_array()) {
        for (const auto& v : *it)
          if (v.is_string()) out.tags.push_back(v.get<std::string>());
      }
    }
  }
  const auto lines = markdown::page_lines(text);
  for (const auto& t : page.tasks) {
    TaskEntry e;
    e.text = t.text;
    e.due = t.due;
    e.scheduled = t.scheduled;
    e.done_date = t.done_date;
    e.line = t.line;
    std::size_t pos = 0;
    e.mark = t.status.empty() ? U' ' : contracts::utf8_next(t.status, pos);
    e.done = t.done;
    e.priority = t.priority;
    if (t.line >= 1 && t.line <= lines.size()) e.raw = std::string(lines[t.line - 1].text);
    markdown::parse_inline_items(e.raw, e.tags);
    for (const auto& h : page.headings)
      if (h.line < t.line) e.heading = h.text;
    out.tasks.push_back(std::move(e));
  }
  return out;
}

FileTasks read_calendar_tasks(std::string_view text) {
  auto object = ical::parse_calendar_object(text);
  if (!object) return {};
  const ical::Component* master = ical::find_master_component(object->components);
  if (!master || master->name != "VTODO") return {};
  const auto& props = master->properties;
  auto summary = unescaped(props, "SUMMARY");
  if (!summary || ical::is_blank(*summary)) return {};
  TaskEntry e;
  e.text = *summary;
  e.raw = *summary;
  const std::string status = ical::ascii_upper(unescaped(props, "STATUS").value_or(""));
  e.done = status == "COMPLETED" || ical::find_property(props, "COMPLETED") != nullptr;
  e.mark = e.done ? U'x' : status == "CANCELLED" ? U'-' : U' ';
  if (auto p = unescaped(props, "PRIORITY")) e.priority = ical_priority(*p);
  e.due = property_date(props, "DUE");
  if (e.done) e.done_date = property_date(props, "COMPLETED");
  e.line = 0;
  e.uid = ical::component_uid(object->components);
  FileTasks out;
  if (auto categories = unescaped(props, "CATEGORIES")) {
    std::size_t start = 0;
    const std::string& c = *categories;
    while (start <= c.size()) {
      std::size_t cut = c.find(',', start);
      if (cut == std::string::npos) cut = c.size();
      std::string_view piece = ical::trim(std::string_view(c).substr(start, cut - start));
      if (!piece.empty()) out.tags.emplace_back(piece);
      start = cut + 1;
    }
  }
  out.tasks.push_back(std::move(e));
  return out;
}

namespace {

// The file read and parsed, without the cache.
StoreOutcomeTasks read_file_tasks(vaultstore::StoreOps& files, const VaultId& vault, const contracts::Entry& entry) {
  auto text = read_all_stream(files, vault, entry.path);
  if (text)
    return std::make_shared<const FileTasks>(is_calendar_ics_path(entry.path) ? read_calendar_tasks(*text)
                                                                               : read_page_tasks(*text));
  if (auto* store = std::get_if<StoreError>(&text.error()); store && !store->is<StoreError::NotFound>())
    return tl::unexpected(*store);
  // Gone since the listing, or too large to be a page: nothing to list.
  return std::make_shared<const FileTasks>();
}

void cache_insert(TaskCache& cache, const VaultId& vault, const contracts::Entry& entry, FileTasksHandle parsed) {
  if (cache.entries.size() >= kTaskCacheLimit) cache.entries.clear();
  cache.entries.insert_or_assign(CacheKey{vault, entry.path}, std::pair{entry.hash, std::move(parsed)});
}

}  // namespace

StoreOutcomeTasks file_tasks(vaultstore::StoreOps& files, const VaultId& vault, const contracts::Entry& entry) {
  auto& cache = task_cache();
  {
    std::lock_guard l(cache.m);
    auto it = cache.entries.find(CacheKey{vault, entry.path});
    if (it != cache.entries.end() && it->second.first == entry.hash) return it->second.second;
  }
  auto parsed = read_file_tasks(files, vault, entry);
  if (!parsed) return parsed;
  std::lock_guard l(cache.m);
  cache_insert(cache, vault, entry, *parsed);
  return parsed;
}

bool task_matches_filter(const TaskListArgs& args, const std::optional<std::string>& folder, std::string_view path,
                         const std::vector<std::string>& file_tags, const TaskEntry& entry) {
  const std::string_view state = task_state_word(entry);
  if (args.state == contracts::TaskStateFilter::Open && state != "open") return false;
  if (args.state == contracts::TaskStateFilter::Done && state == "open") return false;
  if (folder && !folder->empty() && !(path == *folder || (path.starts_with(*folder) && path.size() > folder->size() &&
                                                          path[folder->size()] == '/')))
    return false;
  if (args.tag) {
    std::string_view tag = *args.tag;
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    if (!tag.empty()) {
      bool hit = false;
      for (const auto& t : entry.tags) hit = hit || iequal_ascii(t, tag);
      for (const auto& t : file_tags) hit = hit || iequal_ascii(t, tag);
      if (!hit) return false;
    }
  }
  if (args.priority && !args.priority->empty()) {
    const auto word = task_priority_word(entry.priority);
    if (*args.priority == "none") return !word;
    if (!word || *word != *args.priority) return false;
  }
  return true;
}

TaskItem make_task_item(const VaultId& vault, std::string path, const std::vector<std::string>& file_tags,
                        const TaskEntry& e) {
  TaskItem t;
  t.vault = vault;
  t.path = std::move(path);
  t.line = e.line;
  t.raw = e.raw;
  t.text = e.text;
  t.kind = e.uid ? "todo" : "line";
  t.state = std::string(task_state_word(e));
  t.due = e.due;
  t.scheduled = e.scheduled;
  if (auto w = task_priority_word(e.priority)) t.priority = std::string(*w);
  t.done_date = e.done_date;
  t.heading = e.heading;
  t.tags = e.tags;
  for (const auto& f : file_tags)
    if (std::find(t.tags.begin(), t.tags.end(), f) == t.tags.end()) t.tags.push_back(f);
  t.uid = e.uid;
  return t;
}

tl::expected<std::vector<TaskItem>, StoreError> list_vault_tasks(
    vaultstore::StoreOps& files, const VaultId& vault, const TaskListArgs& args, const std::optional<std::string>& folder,
    const std::function<bool(const contracts::Entry&)>& keep) {
  auto listed = files.list_store_folder(vault, "", true);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<const contracts::Entry*> wanted;
  for (const auto& e : *listed) {
    if (e.is_dir || e.size == 0) continue;
    if (!is_task_page_path(e.path) && !is_calendar_ics_path(e.path)) continue;
    if (keep && !keep(e)) continue;
    if (folder && !folder->empty() &&
        !(e.path == *folder || (e.path.starts_with(*folder) && e.path.size() > folder->size() &&
                                e.path[folder->size()] == '/')))
      continue;
    wanted.push_back(&e);
  }
  // One lock for every lookup of the listing; the files that missed are read
  // with the lock released and inserted under one more.
  std::vector<FileTasksHandle> found(wanted.size());
  std::vector<std::size_t> missed;
  auto& cache = task_cache();
  {
    std::lock_guard l(cache.m);
    CacheKey key{vault, {}};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      key.path = wanted[i]->path;
      auto it = cache.entries.find(key);
      if (it != cache.entries.end() && it->second.first == wanted[i]->hash) found[i] = it->second.second;
      else missed.push_back(i);
    }
  }
  if (!missed.empty()) {
    for (std::size_t i : missed) {
      auto parsed = read_file_tasks(files, vault, *wanted[i]);
      if (!parsed) return tl::unexpected(parsed.error());
      found[i] = std::move(*parsed);
    }
    std::lock_guard l(cache.m);
    for (std::size_t i : missed) cache_insert(cache, vault, *wanted[i], found[i]);
  }
  std::vector<TaskItem> items;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& tasks = *found[i];
    for (const auto& entry : tasks.tasks)
      if (task_matches_filter(args, folder, wanted[i]->path, tasks.tags, entry))
        items.push_back(make_task_item(vault, wanted[i]->path, tasks.tags, entry));
  }
  return items;
}

void sort_tasks(std::vector<TaskItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const TaskItem& a, const TaskItem& b) {
    const bool ao = a.state == "open", bo = b.state == "open";
    if (ao != bo) return ao;
    if (ao) {
      if (a.due.has_value() != b.due.has_value()) return a.due.has_value();
      if (a.due && *a.due != *b.due) return *a.due < *b.due;
      const int ra = priority_rank(a.priority), rb = priority_rank(b.priority);
      if (ra != rb) return ra < rb;
    } else {
      if (a.done_date.has_value() != b.done_date.has_value()) return a.done_date.has_value();
      if (a.done_date && *a.done_date != *b.done_date) return *a.done_date > *b.done_date;
    }
    const std::string va = a.vault.str(), vb = b.vault.str();
    if (va != vb) return va < vb;
    if (a.path != b.path) return a.path < b.path;
    return a.line < b.line;
  });
}

std::size_t task_cache_size() {
  std::lock_guard l(task_cache().m);
  return task_cache().entries.size();
}

void clear_task_cache() {
  std::lock_guard l(task_cache().m);
  task_cache().entries.clear();
}

}  // namespace tarnelo::agent
