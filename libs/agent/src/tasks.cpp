/*
 * Finds the tasks in a vault's Markdown pages and calendar files, then filters, flattens and sorts
 * them. gather_vault_tasks lists the store, narrows the entries by path, and looks for a parsed
 * record first in the process-wide cache, then in the optional KeptTasks, and last by reading the
 * file; the filter runs over the parsed tasks. Cached records are matched by content hash, so a
 * changed file misses and is parsed again. A mutex guards the cache, and files are read with it
 * released. The result keeps the listing's order; sorting is a separate step through order keys.
 */
#include "agent/tasks.hpp"

#include "agent/kept_tasks.hpp"

#include "path_segments.hpp"
#include "runtime/cores.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"
#include <ical/event.hpp>
#include <ical/line.hpp>
#include <ical/text.hpp>
#include <ical/value.hpp>
#include <markdown/lines.hpp>
#include <runtime/spread.hpp>

#include <date/date.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tarnelo::agent {

using contracts::StoreError;
using contracts::VaultId;

namespace {

// The vault is part of the key because two vaults can hold the same path.
struct CacheKey {
  VaultId vault;
  std::string path;
  bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept {
    // Uses the same two fields as operator==, so equal keys hash alike.
    return std::hash<VaultId>{}(k.vault) ^ (std::hash<std::string>{}(k.path) * 0x9E3779B97F4A7C15ull);
  }
};
// `count` beside the hash lets a listing pass over a file without tasks
// without touching its parsed record.
struct CachedTasks {
  contracts::HashText hash;
  FileTasksHandle tasks;
  std::size_t count = 0;
};
struct TaskCache {
  std::mutex m;
  std::unordered_map<CacheKey, CachedTasks, CacheKeyHash> entries;
};
// Built on the first call, which C++ makes thread-safe, and shared by the whole process. Callers
// lock `m` before touching `entries`.
TaskCache& task_cache() {
  static TaskCache cache;
  return cache;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return ical::iequals_ascii(a, b); }

// Gives the day as zero-padded "YYYY-MM-DD", so comparing two such texts compares the dates. The
// time of day is floored off: a wall clock of 2024-03-05 23:30 yields "2024-03-05". A missing
// property and one that does not parse both give nullopt.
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

// Folds the iCalendar scale into three levels. Zero, numbers above 9, blank text and text with a
// non-digit give None, so "+5" is Medium while "-1" and "12" are None.
TaskPriority ical_priority(std::string_view text) {
  text = ical::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return TaskPriority::None;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return TaskPriority::None;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Stopping here keeps `n` from overflowing however many digits follow: it can reach 255 * 10 +
    // 9 at most.
    if (n > 255) return TaskPriority::None;
  }
  if (n >= 1 && n <= 4) return TaskPriority::High;
  if (n == 5) return TaskPriority::Medium;
  if (n >= 6 && n <= 9) return TaskPriority::Low;
  return TaskPriority::None;
}

// No priority ranks 2, ahead of low at 3, so a task marked low sorts after an unmarked one. The
// numbers must match the switch in the TaskEntry overload of task_order_key, or the two kinds of
// key would sort differently.
int priority_rank(const std::optional<std::string>& p) {
  if (!p) return 2;
  if (*p == "high") return 0;
  if (*p == "medium") return 1;
  return 3;
}

}  // namespace

// `done` is tested first, so a done task whose mark is '-' still reads as done.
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

// Refuses pages whose top folder is Templates. The comparison is exact and looks at the first
// segment alone, so "/Templates/a.md" is refused while "Work/Templates/a.md" and "Templates.md"
// are not.
bool is_task_page_path(std::string_view path) {
  if (path.size() < 3 || !path.ends_with(".md") || hidden_segment(path)) return false;
  std::string_view first = path;
  while (first.starts_with('/')) first.remove_prefix(1);
  first = first.substr(0, first.find('/'));
  return first != "Templates";
}

// The Calendar segment may sit at any depth: "Team/Calendar/a.ics" qualifies, "Team/a.ics" does
// not.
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
    // Frontmatter is free-form, so the type is checked before get(), which throws on a mismatch.
    // An `area` that is not a string is left out.
    if (auto it = fm.find("area"); it != fm.end() && it->is_string()) out.area = it->get<std::string>();
    if (auto it = fm.find("tags"); it != fm.end()) {
      if (it->is_string()) {
        const std::string s = it->get<std::string>();
        std::size_t start = 0;
        // Splits on commas and spaces alike, dropping empty pieces. "#home, work" gives "home"
        // from 0 to 5, an empty piece at 6, then "work" from 7 to 11; `start` becomes 12, past the
        // size, and the loop ends.
        while (start <= s.size()) {
          std::size_t cut = s.find_first_of(", ", start);
          if (cut == std::string::npos) cut = s.size();
          std::string_view piece = base::trim_unicode(std::string_view(s).substr(start, cut - start));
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
  // Tasks and headings both come in line order: one walk finds each task's
  // nearest heading above it.
  std::size_t headings_above = 0;
  for (const auto& t : page.tasks) {
    TaskEntry e;
    e.text = t.text;
    e.due = t.due;
    e.scheduled = t.scheduled;
    e.done_date = t.done_date;
    e.line = t.line;
    std::size_t pos = 0;
    // The mark is the first code point of the status, decoded as UTF-8 because it need not be
    // ASCII; an empty status counts as a blank box.
    e.mark = t.status.empty() ? U' ' : base::utf8_next(t.status, pos);
    e.done = t.done;
    e.priority = t.priority;
    // Task lines count from 1 and `lines` from 0. A line number outside the page leaves `raw`
    // empty instead of reading out of bounds.
    if (t.line >= 1 && t.line <= lines.size()) e.raw = std::string(lines[t.line - 1].text);
    markdown::parse_inline_items(e.raw, e.tags);
    while (headings_above < page.headings.size() && page.headings[headings_above].line < t.line) ++headings_above;
    if (headings_above > 0) e.heading = page.headings[headings_above - 1].text;
    out.tasks.push_back(std::move(e));
  }
  return out;
}

// Yields at most one task: the master component, if it is a VTODO with a summary that is not
// blank. Other content, even text that does not parse, gives an empty result and no error, so one
// odd file does not fail a whole listing.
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
  // Either sign of completion is enough, so a COMPLETED property outweighs STATUS:CANCELLED, and
  // the mark on the next line follows suit.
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
    // The `<=` lets a text without commas still yield its one piece; after the last piece `start`
    // is size + 1. "a,,b" gives "a" and "b".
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

// The file read and parsed, without the cache. `read_hash`, when given, is
// set to the hash of the bytes parsed (the store takes in a file saved over
// since its index looked, so it may differ from the listed one).
StoreOutcomeTasks read_file_tasks(vaultstore::StoreOps& files, const VaultId& vault, const contracts::Entry& entry,
                                  contracts::HashText* read_hash = nullptr) {
  auto read = read_text_at(files, vault, entry.path);
  if (read) {
    // Stays untouched when the read fails, so gather_vault_tasks can take an empty hash to mean
    // that nothing was read.
    if (read_hash) *read_hash = read->entry.hash;
    const std::string& text = read->text;
    // The record is const and shared, so the cache and several listings can hold it at once
    // without copying it.
    return std::make_shared<const FileTasks>(is_calendar_ics_path(entry.path) ? read_calendar_tasks(text)
                                                                               : read_page_tasks(text));
  }
  if (auto* store = std::get_if<StoreError>(&read.error()); store && !store->is<StoreError::NotFound>())
    return tl::unexpected(*store);
  // Gone since the listing, or too large to be a page: nothing to list.
  return std::make_shared<const FileTasks>();
}

// The caller must hold `cache.m`; this function does not lock.
void cache_insert(TaskCache& cache, const VaultId& vault, const contracts::Entry& entry, FileTasksHandle parsed) {
  // A full cache is emptied outright instead of evicting single entries. Records already handed
  // out live on through their shared handles.
  if (cache.entries.size() >= kTaskCacheLimit) cache.entries.clear();
  // Must be read before `parsed` is moved into the entry on the next line.
  const std::size_t count = parsed ? parsed->tasks.size() : 0;
  cache.entries.insert_or_assign(CacheKey{vault, entry.path}, CachedTasks{entry.hash, std::move(parsed), count});
}

}  // namespace

// Serves one file through the cache. The lock is dropped during the read, so two threads may parse
// the same file at once; the later insert then replaces the earlier one, and both callers hold a
// usable record. Failures are returned without being cached, so the next call tries again.
StoreOutcomeTasks file_tasks(vaultstore::StoreOps& files, const VaultId& vault, const contracts::Entry& entry) {
  auto& cache = task_cache();
  {
    std::lock_guard l(cache.m);
    auto it = cache.entries.find(CacheKey{vault, entry.path});
    if (it != cache.entries.end() && it->second.hash == entry.hash) return it->second.tasks;
  }
  auto parsed = read_file_tasks(files, vault, entry);
  if (!parsed) return parsed;
  std::lock_guard l(cache.m);
  // Filed under the hash from the listing, since that is what later lookups compare with.
  cache_insert(cache, vault, entry, *parsed);
  return parsed;
}

// The conditions are joined by "and"; an unset or empty one lets the task through. `folder` is
// matched on whole segments: "Work" takes in "Work/a.md" but not "Workshop/a.md".
bool task_matches_filter(const TaskListArgs& args, const std::optional<std::string>& folder, std::string_view path,
                         const std::vector<std::string>& file_tags, const TaskEntry& entry) {
  const std::string_view state = task_state_word(entry);
  if (args.state == contracts::TaskStateFilter::Open && state != "open") return false;
  // Anything not open passes as Done, so cancelled tasks are listed with the finished ones.
  if (args.state == contracts::TaskStateFilter::Done && state == "open") return false;
  if (folder && !folder->empty() && !(path == *folder || (path.starts_with(*folder) && path.size() > folder->size() &&
                                                          path[folder->size()] == '/')))
    return false;
  if (args.tag) {
    std::string_view tag = *args.tag;
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    // A tag of nothing but '#' is empty by now and filters nothing. Otherwise a match on the
    // task's own tags or on the file's is enough, ignoring ASCII case.
    if (!tag.empty()) {
      bool hit = false;
      for (const auto& t : entry.tags) hit = hit || iequal_ascii(t, tag);
      for (const auto& t : file_tags) hit = hit || iequal_ascii(t, tag);
      if (!hit) return false;
    }
  }
  if (args.priority && !args.priority->empty()) {
    const auto word = task_priority_word(entry.priority);
    // "none" has no word of its own, so it is answered here by the absence of one. A word that is
    // no known priority matches no task.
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
  t.tags = task_item_tags(file_tags, e);
  t.uid = e.uid;
  return t;
}

// The task's own tags come first, then those file tags not yet present. The comparison is exact,
// unlike the filter's: own tag "Home" with file tags "home" and "Home" gives "Home", "home".
std::vector<std::string> task_item_tags(const std::vector<std::string>& file_tags, const TaskEntry& e) {
  std::vector<std::string> tags = e.tags;
  for (const auto& f : file_tags)
    if (std::find(tags.begin(), tags.end(), f) == tags.end()) tags.push_back(f);
  return tags;
}

namespace {

// The same folder test as in task_matches_filter, applied to the path alone so that files outside
// the folder are not read. Change both together.
bool in_folder(std::string_view path, const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return true;
  return path == *folder ||
         (path.starts_with(*folder) && path.size() > folder->size() && path[folder->size()] == '/');
}

// Reads the files the cache missed into `found`; a few threads share the
// work when there are many. The first store failure, in file order, wins.
// With `kept`, each file's stamp is taken before its read (into `stamps`).
tl::expected<void, StoreError> read_missed(vaultstore::StoreOps& files, const VaultId& vault,
                                           const std::vector<contracts::Entry>& listed,
                                           const std::vector<std::size_t>& wanted,
                                           const std::vector<std::size_t>& missed,
                                           std::vector<FileTasksHandle>& found, KeptTasks* kept,
                                           std::vector<std::optional<FileStampOnDisk>>& stamps,
                                           std::vector<contracts::HashText>& hashes) {
  // Sets how many threads are asked for: 31 missed files give 0, 100 give 3, and beyond 8 threads
  // the count stops growing.
  constexpr std::size_t kFilesPerThread = 32;
  // One slot for each missed file, so workers write errors without a lock and the scan after the
  // run can pick the first in file order.
  std::vector<std::optional<StoreError>> failed(missed.size());
  if (kept) {
    stamps.assign(missed.size(), std::nullopt);
    hashes.assign(missed.size(), {});
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each `k` to one worker. `missed[k]` is an index into `wanted` and
    // `found`, and `wanted[i]` one into `listed`; `stamps`, `hashes` and `failed` go by `k`.
    for (std::size_t k = next++; k < missed.size(); k = next++) {
      const std::size_t i = missed[k];
      // Stamped after the read, a save in between could pair the new file's stamp with the old
      // file's tasks.
      if (kept) stamps[k] = kept->stamp(listed[wanted[i]].path);
      auto parsed = read_file_tasks(files, vault, listed[wanted[i]], kept ? &hashes[k] : nullptr);
      if (parsed) found[i] = std::move(*parsed);
      else failed[k] = std::move(parsed.error());
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({8, platform::runtime::usable_cores(), missed.size() / kFilesPerThread});
  // `work` holds references to locals, and `failed` is scanned right after, so the workers must be
  // finished when this returns.
  platform::runtime::run_spread(threads, work);
  for (auto& f : failed)
    if (f) return tl::unexpected(std::move(*f));
  return {};
}

}  // namespace

// Index lists tie the stages together: `wanted` points into the listing, `missed` into `wanted`,
// and `found` runs parallel to `wanted`. A null handle in `found` means there is nothing to list.
// The caller's `keep` may be empty; `kept` may be null, which skips the persisted step. A store
// failure while reading ends the call with that error.
tl::expected<TaskListing, StoreError> gather_vault_tasks(vaultstore::StoreOps& files, const VaultId& vault,
                                                         const TaskListArgs& args,
                                                         const std::optional<std::string>& folder,
                                                         const std::function<bool(const contracts::Entry&)>& keep,
                                                         KeptTasks* kept) {
  auto listed = files.list_store_folder(vault, "", true);
  TARNELO_TRY(listed);
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& e = (*listed)[i];
    // An empty file cannot hold a task, so it costs neither a lookup nor a read.
    if (e.is_dir || e.size == 0) continue;
    if (!is_task_page_path(e.path) && !is_calendar_ics_path(e.path)) continue;
    if (keep && !keep(e)) continue;
    if (!in_folder(e.path, folder)) continue;
    wanted.push_back(i);
  }
  // One lock for every lookup of the listing; the files that missed are read
  // with the lock released and inserted under one more.
  std::vector<FileTasksHandle> found(wanted.size());
  std::vector<std::size_t> missed;
  auto& cache = task_cache();
  {
    std::lock_guard l(cache.m);
    // One key is reused for the whole loop, so the vault id is not copied for each lookup.
    CacheKey key{vault, {}};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const auto& e = (*listed)[wanted[i]];
      key.path = e.path;
      auto it = cache.entries.find(key);
      if (it == cache.entries.end() || it->second.hash != e.hash) missed.push_back(i);
      else if (it->second.count > 0) found[i] = it->second.tasks;  // else left empty: nothing to list
    }
  }
  const bool missed_any = !missed.empty();
  if (missed_any && kept) {
    std::vector<const contracts::Entry*> asked;
    asked.reserve(missed.size());
    for (std::size_t i : missed) asked.push_back(&(*listed)[wanted[i]]);
    // Asked before the cache lock is taken, so other users of the cache do not wait for it. The
    // answers run parallel to `asked`, and a null one means the file must still be read.
    const std::vector<FileTasksHandle> hits = kept->find(asked);
    std::vector<std::size_t> still;
    std::lock_guard l(cache.m);
    for (std::size_t k = 0; k < missed.size(); ++k) {
      const std::size_t i = missed[k];
      if (!hits[k]) {
        still.push_back(i);
        continue;
      }
      cache_insert(cache, vault, (*listed)[wanted[i]], hits[k]);
      if (!hits[k]->tasks.empty()) found[i] = hits[k];
    }
    // From here `missed` holds just the files to read, still in listing order. This must happen
    // before read_missed, which sizes `stamps` and `hashes` by it.
    missed = std::move(still);
  }
  std::vector<std::optional<FileStampOnDisk>> stamps;
  std::vector<contracts::HashText> hashes;
  if (!missed.empty()) {
    TARNELO_TRY(read_missed(files, vault, *listed, wanted, missed, found, kept, stamps, hashes));
    std::lock_guard l(cache.m);
    // Reached when every read succeeded, so the handles are set, if only to an empty record.
    // Caching those too spares the next listing from reading files without tasks.
    for (std::size_t i : missed) cache_insert(cache, vault, (*listed)[wanted[i]], found[i]);
  }
  if (missed_any && kept) {
    // Also after a listing the kept rows served whole: the first keep of a
    // process drops the rows of files gone since. A file whose stamp could
    // not be taken (or gone since the listing) is not kept, and the next
    // process reads it again.
    std::vector<KeptTasks::Read> read;
    read.reserve(missed.size());
    for (std::size_t k = 0; k < missed.size(); ++k)
      if (stamps[k] && !hashes[k].empty())
        read.push_back(KeptTasks::Read{(*listed)[wanted[missed[k]]].path, hashes[k], *stamps[k], found[missed[k]]});
    kept->keep(read, *listed);
  }
  TaskListing out;
  out.vault = vault;
  std::size_t kept_files = 0, most_tasks = 0;
  // Counts before filtering, so the reserved sizes are upper bounds and the vectors below do not
  // reallocate.
  for (const auto& f : found)
    if (f && !f->tasks.empty()) {
      ++kept_files;
      most_tasks += f->tasks.size();
    }
  out.files.reserve(kept_files);
  out.tasks.reserve(most_tasks);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!found[i] || found[i]->tasks.empty()) continue;
    const auto& tasks = *found[i];
    bool any_kept = false;
    // The folder is passed as nullopt because in_folder already tested it when `wanted` was built.
    for (std::size_t t = 0; t < tasks.tasks.size(); ++t)
      if (task_matches_filter(args, std::nullopt, (*listed)[wanted[i]].path, tasks.tags, tasks.tasks[t])) {
        // The file index is the one this file will get if it is pushed below, which happens once a
        // task has matched. If the first file has no match and the second does, the second's tasks
        // carry index 0.
        out.tasks.push_back(ListedTask{static_cast<std::uint32_t>(out.files.size()), static_cast<std::uint32_t>(t)});
        any_kept = true;
      }
    // Moves the path out of the listing, so it has to follow both the filter loop and
    // `kept->keep`, which still need it. `tasks` refers to the shared record, not to the handle
    // being moved.
    if (any_kept) out.files.push_back(ListedFile{std::move((*listed)[wanted[i]].path), std::move(found[i])});
  }
  return out;
}

// Copies the compact listing into self-contained items, in listing order; call sort_tasks for the
// display order. It passes no KeptTasks, so a cache miss here means a file read.
tl::expected<std::vector<TaskItem>, StoreError> list_vault_tasks(
    vaultstore::StoreOps& files, const VaultId& vault, const TaskListArgs& args, const std::optional<std::string>& folder,
    const std::function<bool(const contracts::Entry&)>& keep) {
  auto listing = gather_vault_tasks(files, vault, args, folder, keep);
  TARNELO_TRY(listing);
  std::vector<TaskItem> items;
  items.reserve(listing->tasks.size());
  for (const ListedTask& t : listing->tasks) {
    const ListedFile& file = listing->file_of(t);
    items.push_back(make_task_item(vault, file.path, file.tasks->tags, listing->entry_of(t)));
  }
  return items;
}

namespace {

// Packs the first 8 bytes with the first one highest and pads with zeros, so comparing two heads
// compares those bytes as text. "2024-03-05" and "2024-03-17" share the head of "2024-03-", and
// the full text must decide. The unsigned cast stops a negative char from setting the upper bits.
std::uint64_t head_of(std::string_view text) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i)
    head = (head << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return head;
}

TaskOrderKey order_key(bool open, const std::optional<std::string>& date, int priority, const VaultId& vault,
                       std::string_view path, std::size_t line) {
  TaskOrderKey key;
  key.open = open;
  key.dated = date.has_value();
  if (date) {
    key.date = *date;
    key.date_head = head_of(*date);
  }
  key.priority = priority;
  // Points at the caller's id, so the item or vault must outlive the key and stay in place.
  key.vault = &vault;
  key.path = path;
  key.line = line;
  return key;
}

}  // namespace

TaskOrderKey task_order_key(const TaskItem& item) {
  const bool open = item.state == "open";
  // An open task is ordered by when it is due, a closed one by when it was finished.
  return order_key(open, open ? item.due : item.done_date, priority_rank(item.priority), item.vault, item.path,
                   item.line);
}

TaskOrderKey task_order_key(const VaultId& vault, std::string_view path, const TaskEntry& entry) {
  const bool open = task_state_word(entry) == "open";
  int rank = 2;
  switch (entry.priority) {
    case TaskPriority::High: rank = 0; break;
    case TaskPriority::Medium: rank = 1; break;
    case TaskPriority::None: rank = 2; break;
    case TaskPriority::Low: rank = 3; break;
  }
  return order_key(open, open ? entry.due : entry.done_date, rank, vault, path, entry.line);
}

// Strict order for sorting: open before closed, dated before undated, then date, priority, vault,
// path and line. Open tasks run from the earliest date, closed ones from the latest. Two keys
// equal in all of it compare false both ways, as std::stable_sort requires.
bool task_order_before(const TaskOrderKey& a, const TaskOrderKey& b) {
  if (a.open != b.open) return a.open;
  if (a.dated != b.dated) return a.dated;
  if (a.dated) {
    // Equal heads leave the rest of the text to decide.
    if (a.date_head != b.date_head) return a.open ? a.date_head < b.date_head : a.date_head > b.date_head;
    if (a.date != b.date) return a.open ? a.date < b.date : a.date > b.date;
  }
  // Both keys have the same `open` here, so testing one is enough; among closed tasks priority
  // plays no part.
  if (a.open && a.priority != b.priority) return a.priority < b.priority;
  // Ids order as their text does: fixed width, digits in ascending order.
  if (*a.vault != *b.vault) return *a.vault < *b.vault;
  // Ranks are compared just within one shared group; otherwise the path text decides. Within a
  // group the ranks must follow path order for the two branches to agree.
  if (a.rank_group && a.rank_group == b.rank_group) {
    if (a.path_rank != b.path_rank) return a.path_rank < b.path_rank;
  } else if (a.path != b.path) {
    return a.path < b.path;
  }
  return a.line < b.line;
}

// Sorts indices instead of items, so the keys are built once and each item is moved once. The
// items must not move before the sort is done, because the keys point into them.
void sort_tasks(std::vector<TaskItem>& items) {
  std::vector<TaskOrderKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(task_order_key(item));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return task_order_before(keys[a], keys[b]); });
  std::vector<TaskItem> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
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
