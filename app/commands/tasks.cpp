// The tasks group: tasks_list and task_set.
#include "app/commands/tasks_commands.hpp"

#include "agent/tasks.hpp"
#include "agent/kept_tasks.hpp"
#include "app/commands/text_commands.hpp"
#include "app/commands/search_commands.hpp"
#include "app/files/access.hpp"
#include "app/files/file_ops.hpp"
#include "app/servers/files.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tasks/object_record.hpp"
#include "app/tasks/set_done.hpp"
#include "app/tasks/task_wire.hpp"
#include "contracts/conversions.hpp"
#include "base/local_date.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "contracts/words.hpp"
#include "markdown/parse.hpp"
#include "runtime/cores.hpp"
#include "runtime/spread.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

// The listing's state: a word, or a map of one word to null or {}.
struct ListState {
  contracts::TaskStateFilter value = contracts::TaskStateFilter::Open;
};

// State, tag and priority go into the filter for local copies, the folder is checked on its own,
// and all of them travel with the limit in the query for servers.
struct ListArgs {
  std::optional<std::vector<std::string>> vaults;
  ListState state;
  std::optional<std::string> folder;
  std::optional<std::string> tag;
  std::optional<std::string> priority;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view json_name = "ListArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vaults", &ListArgs::vaults),     json::field_default("state", &ListArgs::state),
                      json::field("folder", &ListArgs::folder),     json::field("tag", &ListArgs::tag),
                      json::field("priority", &ListArgs::priority), json::field("limit", &ListArgs::limit)};
  }
};

// Line and text together point out the task for set_todo_done; today is only a wish, used when it
// reads as an ISO date.
struct SetArgs {
  std::string vault;
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  bool done = false;
  std::optional<std::string> today;
  static constexpr std::string_view json_name = "SetArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &SetArgs::vault), json::field("path", &SetArgs::path),
                      json::field_default("line", &SetArgs::line), json::field("text", &SetArgs::text),
                      json::field("done", &SetArgs::done), json::field("today", &SetArgs::today)};
  }
};

}  // namespace
}  // namespace tarnelo::app

namespace tarnelo::base::json {

// Stands between the two halves of the app namespace because a template can only be specialised in
// a namespace enclosing it, and before the command bodies below could use the general reader.
template <>
struct ReadTraits<app::ListState> {
  static bool read(const Node& n, app::ListState& out, Reader& r) {
    // Only the map form with {} is taken apart here. A plain word, a map of another shape or an
    // unknown key falls through to the filter's own reader, which then gives the result or the
    // error. The size is tested before front(), which needs a member.
    if (n.is_object() && n.members.size() == 1 && n.members.front().value.is_object() &&
        n.members.front().value.members.empty()) {
      if (auto word = contracts::from_word<contracts::TaskStateFilter>(n.members.front().key)) {
        out.value = *word;
        return true;
      }
    }
    return ReadTraits<contracts::TaskStateFilter>::read(n, out.value, r);
  }
  static std::string expecting() { return ReadTraits<contracts::TaskStateFilter>::expecting(); }
};

template <>
struct ReadTraits<app::ListArgs> : app::ObjectOnlyRecord<app::ListArgs> {};

}  // namespace tarnelo::base::json

namespace tarnelo::app {
namespace {

vaultstore::StoreOps& task_files(AppState& state) {
  if (state.seams.task_files) return state.seams.task_files(state);
  return *state.stores;
}

// The folder filter of local copies: none for a missing or blank folder,
// else the checked vault path (a broken rule fails the listing).
ShellResult<std::optional<std::string>> local_folder(const std::optional<std::string>& folder) {
  if (!folder) return std::optional<std::string>{};
  // The trimmed view points into the caller's string; no copy is made until the path has passed
  // the check.
  const std::string_view trimmed = base::trim_unicode(*folder);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto path = contracts::check_vault_path(trimmed);
  if (!path) return unexpected(contracts::to_shell_error(path.error()));
  return std::optional<std::string>{std::move(*path)};
}

// The server's items for a vault without a copy; any failure gives none.
void ask_server(AppState& state, const VaultRecord& record, const TaskQuery& query,
                std::vector<agent::TaskItem>& out) {
  auto body = server_body(state, record.server, "GET", "/vaults/" + record.id.str() + "/tasks?" + tasks_query(query));
  if (!body) return;
  auto items = read_task_answer(*body);
  if (!items) return;
  // Reached only once the whole answer has been parsed, so a broken answer adds no items at all
  // rather than the first few.
  for (auto& item : *items) out.push_back(std::move(item));
}

// One task of the answer: a local listing's (listing, task) or a server's
// item (listing kNoListing, index into the server items). `seq` is the
// place it was found in, which breaks ties.
struct AnswerRow {
  // Left empty while the vaults are visited and filled in one later pass, since it points into
  // listings that could still move.
  agent::TaskOrderKey key;
  std::uint32_t listing = 0;
  std::uint32_t index = 0;
  std::uint32_t seq = 0;
};
// The largest 32-bit value, so it cannot be mistaken for the index of a listing.
constexpr std::uint32_t kNoListing = ~std::uint32_t{0};

// Each file's place among the listing's paths in byte order (a store lists
// them in that order already).
std::vector<std::uint32_t> path_ranks(const agent::TaskListing& listing) {
  const auto& files = listing.files;
  std::vector<std::uint32_t> order(files.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The <= makes two equal neighbours count as unsorted, so the shortcut is taken only for
  // strictly rising paths, and duplicates go on to share a rank below.
  const bool sorted = std::is_sorted(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return files[a].path <= files[b].path;
  });
  // With the files in order already, each index is its own rank, and order still holds 0, 1, 2 and
  // so on.
  if (sorted) return order;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
  // Turns the sorted order round into a rank per file, equal paths taking the rank of the first.
  // For paths b, a, a the sorted order is 1, 2, 0 and the ranks become 2, 0, 0: rank 1 is skipped,
  // which leaves the comparison unharmed.
  std::vector<std::uint32_t> rank(files.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    rank[order[k]] = k > 0 && files[order[k]].path == files[order[k - 1]].path ? rank[order[k - 1]]
                                                                               : static_cast<std::uint32_t>(k);
  return rank;
}

// Writes the answer's items as one JSON array text, on a few threads when
// there are many (each thread writes whole batches into its own text).
std::string write_items(std::size_t count, const std::function<void(std::string&, std::size_t)>& item) {
  constexpr std::size_t kItemsPerThread = 4096;
  constexpr std::size_t kBatch = 512;
  // Rounded up, so 1000 items make two batches, 0 to 511 and 512 to 999. No items make no batches,
  // and the answer is "[]".
  std::vector<std::string> batches((count + kBatch - 1) / kBatch);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The counter gives each batch number to one thread, so no lock is needed: the vector keeps
    // its size and no two threads write the same string. The item callback runs on several threads
    // at once and may only read what it shares.
    for (std::size_t b = next.fetch_add(1); b < batches.size(); b = next.fetch_add(1)) {
      std::string& text = batches[b];
      text.reserve(kBatch * 256);
      for (std::size_t i = b * kBatch; i < std::min(count, (b + 1) * kBatch); ++i) {
        // Goes by the index in the whole answer, not in the batch: item 512 opens the second batch
        // with a comma, so the batches can be joined with nothing between them.
        if (i > 0) text.push_back(',');
        item(text, i);
      }
    }
  };
  // One thread per full 4096 items, up to the usable cores and never over 8: 10000 items ask for
  // 2, fewer than 4096 for 0.
  const std::size_t threads =
      std::min<std::size_t>({8, platform::runtime::usable_cores(), count / kItemsPerThread});
  // The joining below relies on the batches all being written when this returns; work also refers
  // to locals of this function.
  platform::runtime::run_spread(threads, work);
  std::size_t size = 2;
  for (const auto& b : batches) size += b.size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const auto& b : batches) out += b;
  out.push_back(']');
  return out;
}

ShellResult<std::string> tasks_list(AppState& state, ListArgs args) {
  auto ids = resolve_target_vaults(state, args.vaults, std::nullopt);
  TARNELO_TRY(ids);
  // Holds no limit: which tasks come first is known only after the tasks of all vaults are sorted
  // together.
  const agent::TaskListArgs filter{args.state.value, args.tag, args.priority};
  const TaskQuery query{args.state.value, args.folder, args.tag, args.priority, args.limit};
  // Checked at the first local copy: a server only gets the text passed on.
  std::optional<std::optional<std::string>> folder;
  const std::vector<VaultRecord> records = vault_records(state);
  // Local tasks stay in their listings until written.
  std::vector<agent::TaskListing> listings;
  std::vector<agent::TaskItem> served;
  std::vector<AnswerRow> rows;
  for (const Ulid& id : *ids) {
    // A copy the start is still opening answers once it is open, not through
    // its server meanwhile.
    if (auto copy = open_copy_once_opened(state, id)) {
      // The outer optional tells whether the folder was checked yet, the inner one whether there
      // is a filter. The check thus runs once for all copies, and a listing answered by servers
      // alone does not fail on it.
      if (!folder) {
        auto checked = local_folder(args.folder);
        TARNELO_TRY(checked);
        folder = std::move(*checked);
      }
      const auto access = vault_access(*state.access, id);
      auto readable = [&](const contracts::Entry& e) { return is_path_readable_with(access, e.path); };
      auto listed = agent::gather_vault_tasks(task_files(state), contracts::VaultId{id}, filter, *folder, readable,
                                              copy->kept_tasks.get());
      if (!listed) return unexpected(contracts::to_shell_error(listed.error()));
      listings.push_back(std::move(*listed));
      const auto n = static_cast<std::uint32_t>(listings.size() - 1);
      // Rows name their listing by number, because adding another listing may move the earlier
      // ones. The row count is read before each push, so seq is the row's position in visiting
      // order.
      rows.reserve(rows.size() + listings.back().tasks.size());
      for (std::size_t t = 0; t < listings.back().tasks.size(); ++t)
        rows.push_back(AnswerRow{{}, n, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(rows.size())});
      continue;
    }
    // A vault with neither an open copy nor a record adds nothing and raises no error.
    for (const VaultRecord& r : records)
      if (r.id == id) {
        // Marks where this vault's items begin: with 3 items served before and 2 new ones, the new
        // rows get indexes 3 and 4.
        const std::size_t before = served.size();
        ask_server(state, r, query, served);
        for (std::size_t i = before; i < served.size(); ++i)
          rows.push_back(AnswerRow{{}, kNoListing, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(rows.size())});
        break;
      }
  }
  // Keys point into the listings and items, which no longer grow.
  std::vector<std::vector<std::uint32_t>> ranks;
  ranks.reserve(listings.size());
  for (const auto& l : listings) ranks.push_back(path_ranks(l));
  for (AnswerRow& row : rows) {
    if (row.listing == kNoListing) {
      row.key = agent::task_order_key(served[row.index]);
      continue;
    }
    const agent::TaskListing& l = listings[row.listing];
    const agent::ListedTask& t = l.tasks[row.index];
    row.key = agent::task_order_key(l.vault, l.file_of(t).path, l.entry_of(t));
    // A path rank has meaning only within its own listing, so the listing's address goes along to
    // tell which one it belongs to.
    row.key.rank_group = &l;
    row.key.path_rank = ranks[row.listing][t.file];
  }
  // std::sort does not keep the order of equal elements; seq differs for each row, so the result
  // is the same on every run over the same rows.
  std::sort(rows.begin(), rows.end(), [](const AnswerRow& a, const AnswerRow& b) {
    if (agent::task_order_before(a.key, b.key)) return true;
    if (agent::task_order_before(b.key, a.key)) return false;
    return a.seq < b.seq;
  });
  // Cuts after the sort, across all vaults. A limit of 0 gives an empty list, and comparing first
  // means the cast cannot lose digits.
  if (args.limit && *args.limit < rows.size()) rows.resize(static_cast<std::size_t>(*args.limit));

  // Each vault id is turned into text once here, not once per task, and the writing threads only
  // read it.
  std::vector<std::string> vault_texts;
  vault_texts.reserve(listings.size());
  for (const auto& l : listings) vault_texts.push_back(l.vault.str());
  return write_items(rows.size(), [&](std::string& out, std::size_t i) {
    const AnswerRow& row = rows[i];
    if (row.listing == kNoListing) return append_task_item(out, served[row.index]);
    const agent::TaskListing& l = listings[row.listing];
    const agent::ListedTask& t = l.tasks[row.index];
    append_task_item(out, vault_texts[row.listing], l.file_of(t), l.entry_of(t));
  });
}

// A task set done or open: whether its page changed, and the page's entry.
struct TaskSet {
  bool changed = false;
  EntryAnswer entry;
  static constexpr std::string_view json_name = "TaskSet";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("changed", &TaskSet::changed), base::json::field("entry", &TaskSet::entry)};
  }
};

ShellResult<TaskSet> task_set(AppState& state, SetArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto path = contracts::check_vault_path(args.path);
  if (!path) return unexpected(contracts::to_shell_error(path.error()));
  // An unreadable path is answered like a missing file, before anything is read.
  if (!is_path_readable(*state.access, target->id, *path)) return unexpected(contracts::not_found_error("no file " + *path));

  const bool local = std::holds_alternative<std::shared_ptr<OpenCopy>>(target->place);
  // Both ways give the bytes together with their entry, whose revision the write needs later.
  auto file = local ? read_vault_bytes(state, target->id, *path)
                    : download_vault_file(state, std::get<std::string>(target->place), target->id, *path, kMaxFileBytes);
  TARNELO_TRY(file);
  // Checked before the edit, as the page goes back as whole text.
  if (!base::is_valid_utf8(file->bytes)) return unexpected(contracts::bad_request_error("not a text file"));

  // A today that is no ISO date is not refused; the local date stands in for it.
  const std::string done_date = args.today && markdown::is_iso_date(*args.today) ? *args.today : base::today_local_date();
  const auto now = std::chrono::system_clock::now();
  // The outcome is one of four: changed, refused, unchanged or new text. The first three return
  // below, which is what lets the upload take the new text without asking again.
  SetOutcome outcome = set_todo_done(*path, file->bytes, static_cast<std::size_t>(args.line), args.text, args.done,
                                     done_date, now);
  if (std::holds_alternative<TaskChanged>(outcome)) return unexpected(contracts::conflict_error("this task changed"));
  if (auto* refused = std::get_if<TaskRefused>(&outcome))
    return unexpected(contracts::bad_request_error(refused->message));
  if (std::holds_alternative<TaskUnchanged>(outcome))
    return TaskSet{false, entry_answer(file->entry)};

  if (state.seams.before_task_write) state.seams.before_task_write(target->id, *path);
  // Passing the revision that was read makes a page edited in between end in a conflict instead of
  // being overwritten.
  auto written = upload_to_target(state, *target, *path, std::get<TaskNewText>(outcome).text, file->entry.rev);
  if (!written) {
    if (written.error().code == contracts::ErrorCode::Conflict)
      return unexpected(contracts::conflict_error("this task changed"));
    return unexpected(written.error());
  }
  return TaskSet{true, entry_answer(*written)};
}

}  // namespace

TARNELO_BODY(tasks_list, ListArgs, &tasks_list);
// The body returns finished JSON text; the type named here is that of the list the text holds.
TARNELO_ANSWER(tasks_list, std::vector<agent::TaskItem>);
TARNELO_BODY(task_set, SetArgs, &task_set);
TARNELO_ANSWER(task_set, TaskSet);

}  // namespace tarnelo::app
