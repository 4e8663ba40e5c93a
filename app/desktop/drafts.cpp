/*
 * Holds unsaved note text in an in-memory list, one entry for each pair of vault and path, and
 * carries it over a program's end in a JSON file. Page messages enter through apply_draft_message,
 * which changes the list or prints it; write_recovery_file and load_recovery_files move it to disk
 * and back. The list, its byte total and the files it came from are plain globals without a lock,
 * so the public functions that touch them first check for the main thread. After the list changes,
 * the failed count has to be renewed and settle_recovered called, as neither follows by itself.
 */
#include "app/desktop/drafts.hpp"

#include "app/desktop/main_thread.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include "base/atomic_file.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>

namespace tarnelo::app::desktop {

namespace {

constexpr std::string_view kDraftLog = "tarnelo_lib::desktop";

// Only op is required of the JSON; keep() checks the rest itself, because an empty text is a valid
// request there: it drops the draft.
struct DraftMessage {
  std::string op;
  std::optional<std::string> vault;
  std::optional<std::string> path;
  std::optional<std::uint64_t> rev;
  std::optional<std::string> text;
  std::optional<bool> failed;
  static constexpr std::string_view json_name = "DraftMessage";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("op", &DraftMessage::op), base::json::field("vault", &DraftMessage::vault),
                      base::json::field("path", &DraftMessage::path), base::json::field("rev", &DraftMessage::rev),
                      base::json::field("text", &DraftMessage::text), base::json::field("failed", &DraftMessage::failed)};
  }
};

// The keys must match those write_recovery_file spells out by hand, as it does not print through
// this type. from_stopped_page is not stored, so a draft read back starts with it false.
struct RecoveredDraft {
  std::string vault;
  std::string path;
  std::uint64_t rev = 0;
  std::string text;
  bool failed = false;
  static constexpr std::string_view json_name = "RecoveredDraft";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("vault", &RecoveredDraft::vault),
                      base::json::field("path", &RecoveredDraft::path),
                      base::json::field_default("rev", &RecoveredDraft::rev),
                      base::json::field("text", &RecoveredDraft::text),
                      base::json::field_default("failed", &RecoveredDraft::failed)};
  }
};

struct RecoveryFile {
  std::string data_dir;
  std::vector<RecoveredDraft> drafts;
  static constexpr std::string_view json_name = "RecoveryFile";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("dataDir", &RecoveryFile::data_dir),
                      base::json::field("drafts", &RecoveryFile::drafts)};
  }
};

// Ids and vault paths are bounded far below this; a name past it is no
// note of the page's.
constexpr std::size_t kNameBytes = 4096;

// The flag stays outside KeptDraft, so callers of kept_drafts() do not see it; settle_recovered()
// reads it to tell when the files can go.
struct Kept {
  KeptDraft draft;
  bool recovered = false;  // read from a recovery file at this start
};

// Oldest first; a draft sent again moves to the end (main thread only).
std::list<Kept> g_drafts;
// The sum of the text sizes in g_drafts, names not counted. Entries leave singly through
// erase_draft(), since a missed subtraction would make put() evict too early.
std::size_t g_bytes = 0;
std::atomic<std::size_t> g_failed{0};
// The recovery files the kept drafts came from (read whole).
std::vector<std::filesystem::path> g_recovered_from;

void count_failed() {
  std::size_t n = 0;
  for (const auto& k : g_drafts)
    if (k.draft.failed) ++n;
  // Stored once, after counting in a local, so a reader on another thread never sees a
  // half-finished count.
  g_failed = n;
}

// Once no draft read from the recovery files is left, the files have done
// their work.
void settle_recovered() {
  if (g_recovered_from.empty()) return;
  // any_of is false for an empty list, so clearing all drafts settles the files as well.
  if (std::any_of(g_drafts.begin(), g_drafts.end(), [](const Kept& k) { return k.recovered; })) return;
  for (const auto& file : g_recovered_from) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  g_recovered_from.clear();
}

std::list<Kept>::iterator find_draft(std::string_view vault, std::string_view path) {
  return std::find_if(g_drafts.begin(), g_drafts.end(),
                      [&](const Kept& k) { return k.draft.vault == vault && k.draft.path == path; });
}

// The size is subtracted first because the iterator and its text are gone after the erase.
void erase_draft(std::list<Kept>::iterator at) {
  g_bytes -= at->draft.text.size();
  g_drafts.erase(at);
}

bool names_fit(std::string_view vault, std::string_view path) {
  return !vault.empty() && !path.empty() && vault.size() <= kNameBytes && path.size() <= kNameBytes;
}

// Keeps one draft in place of the one of its note; false when it is too
// large to keep.
bool put(KeptDraft draft, bool recovered) {
  // Erasing the old entry first also takes its size out of g_bytes. With 60 MiB held, 10 of them
  // this note's, a new text of 12 MiB gives 50 + 12 = 62 and evicts nothing.
  if (auto old = find_draft(draft.vault, draft.path); old != g_drafts.end()) {
    // Text restored from a recovery file and edited since is still the
    // file's until it is saved.
    recovered = recovered || old->recovered;
    erase_draft(old);
  }
  // This test also guarantees that the loop below stops before the new draft: alone in the list,
  // it is within both bounds.
  if (draft.text.size() > kKeptDraftBytes) {
    log::warn(kDraftLog, "unsaved text not kept by the shell: it is larger than it keeps",
              {{"vault", draft.vault}, {"bytes", draft.text.size()}});
    return false;
  }
  // The size is added before the push, which moves the text away.
  g_bytes += draft.text.size();
  g_drafts.push_back(Kept{std::move(draft), recovered});
  // The front is the oldest. A 257th draft drops one entry; a large text may drop several until
  // the total is back within 64 MiB.
  while (g_drafts.size() > kKeptDrafts || g_bytes > kKeptDraftBytes) {
    log::warn(kDraftLog, "unsaved text no longer kept by the shell: newer text took its place",
              {{"vault", g_drafts.front().draft.vault}});
    erase_draft(g_drafts.begin());
  }
  return true;
}

// A draft sent again is built anew with from_stopped_page false, so text the next page sends back
// no longer counts as the stopped page's. Dropping a draft that is not held is no error, and a
// text put() refuses is only logged: the answer is "null", the JSON for no value, in each of these
// cases.
tl::expected<std::string, std::string> keep(DraftMessage m) {
  if (!m.vault || !m.path || !names_fit(*m.vault, *m.path))
    return tl::unexpected(std::string("a kept draft names its vault and path"));
  if (!m.text) {
    if (auto old = find_draft(*m.vault, *m.path); old != g_drafts.end()) erase_draft(old);
    count_failed();
    settle_recovered();
    return "null";
  }
  (void)put(KeptDraft{std::move(*m.vault), std::move(*m.path), m.rev.value_or(0), std::move(*m.text),
                      m.failed.value_or(false)},
            false);
  count_failed();
  settle_recovered();
  return "null";
}

std::string listed() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& k : g_drafts)
    out.push_back({{"path", k.draft.path}, {"rev", k.draft.rev}, {"text", k.draft.text}, {"vault", k.draft.vault}});
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw and the whole list would be lost to the page.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Makes the place, the name and the stored dataDir agree for a relative path. The normalising is
// textual, "/data/x/../app" becoming "/data/app", and does not resolve links. If the absolute path
// cannot be found, the path as given is used.
std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal();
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

// Returns copies, so the result stays valid while the list changes.
std::vector<KeptDraft> kept_drafts() {
  require_main_thread("read the page's drafts");
  std::vector<KeptDraft> out;
  for (const auto& k : g_drafts) out.push_back(k.draft);
  return out;
}

// Marks what is held at this moment, drafts read from a recovery file included; later ones start
// unmarked.
void mark_drafts_of_stopped_page() {
  require_main_thread("keep the page's drafts");
  for (auto& k : g_drafts) k.draft.from_stopped_page = true;
}

bool holds_text_of_stopped_page() {
  require_main_thread("read the page's drafts");
  return std::any_of(g_drafts.begin(), g_drafts.end(), [](const Kept& k) { return k.draft.from_stopped_page; });
}

// The list has to be empty before settle_recovered() runs, or a recovered entry would keep the
// files on disk.
void forget_kept_drafts() {
  require_main_thread("forget the page's drafts");
  g_drafts.clear();
  g_bytes = 0;
  g_failed = 0;
  settle_recovered();
}

std::size_t failed_draft_count() { return g_failed.load(); }

std::vector<std::filesystem::path> recovery_places(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  const auto abs = absolute_dir(data_dir);
  // The parent of "/" is "/" itself, so a data directory at the root has no place beside it.
  if (abs.has_parent_path() && abs.parent_path() != abs) out.push_back(abs.parent_path());
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') out.emplace_back(run);
  return out;
}

// The unkeyed hash of the path is the same on each run, which is how the next start finds the
// file. Its 16 bytes give 32 hex digits, and the buffer has one more for the terminating zero.
std::string recovery_file_name(const std::filesystem::path& data_dir) {
  const std::string abs = absolute_dir(data_dir).string();
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(abs.data()), abs.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return "tarnelo-unsaved-" + std::string(hex) + ".json";
}

tl::expected<std::optional<std::filesystem::path>, std::string> write_recovery_file(
    const std::filesystem::path& data_dir) {
  require_main_thread("write the recovery file");
  if (g_drafts.empty()) return std::nullopt;
  const std::string abs = absolute_dir(data_dir).string();
  nlohmann::json drafts = nlohmann::json::array();
  for (const auto& k : g_drafts)
    drafts.push_back({{"failed", k.draft.failed},
                      {"path", k.draft.path},
                      {"rev", k.draft.rev},
                      {"text", k.draft.text},
                      {"vault", k.draft.vault}});
  const std::string text =
      nlohmann::json{{"dataDir", abs}, {"drafts", drafts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string name = recovery_file_name(data_dir);
  // Stands only when recovery_places() returns nothing; otherwise the last failure replaces it.
  std::string last_error = "there is no place for it";
  const auto places = recovery_places(data_dir);
  for (std::size_t i = 0; i < places.size(); ++i) {
    // Only a folder that is there: the runtime folder is the session's own.
    std::error_code ec;
    if (!std::filesystem::is_directory(places[i], ec)) {
      last_error = places[i].string() + ": not a folder";
      continue;
    }
    base::AtomicWriteOptions options;
    options.mode = 0600;
    // Files in the other places are removed only after this write succeeded, so when no place can
    // be written, an earlier file is still there for the next start.
    if (auto w = base::write_file_atomic(places[i] / name, text, options); !w) {
      last_error = w.error().text;
      continue;
    }
    // One file for the data directory: an older one elsewhere would offer
    // text this one replaced.
    for (std::size_t j = 0; j < places.size(); ++j)
      if (j != i) std::filesystem::remove(places[j] / name, ec);
    return places[i] / name;
  }
  return tl::unexpected(last_error);
}

std::size_t load_recovery_files(const std::filesystem::path& data_dir) {
  require_main_thread("read the recovery file");
  const std::string abs = absolute_dir(data_dir).string();
  const std::string name = recovery_file_name(data_dir);
  std::size_t read = 0;
  for (const auto& place : recovery_places(data_dir)) {
    const auto file = place / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    // Its text is the keeper's bound at most, and a little for names.
    const auto size = std::filesystem::file_size(file, ec);
    // The bound is 64 MiB for text plus 256 * 3 * 4096 bytes, 3 MiB, for names: 67 MiB in all. It
    // is tested before the file is loaded into memory.
    if (ec || size > kKeptDraftBytes + kKeptDrafts * 3 * kNameBytes) {
      log::warn(kDraftLog, "recovery file not read", {{"file", file.string()}, {"error", "it is larger than it can be"}});
      continue;
    }
    auto text = base::read_file(file);
    if (!text) {
      log::warn(kDraftLog, "recovery file not read", {{"file", file.string()}, {"error", text.error().text}});
      continue;
    }
    auto parsed = base::json::read_text<RecoveryFile>(*text);
    if (!parsed) {
      log::warn(kDraftLog, "recovery file not read", {{"file", file.string()}, {"error", parsed.error().message}});
      continue;
    }
    // The name holds only a hash of the directory, so the full path inside the file is compared
    // too.
    if (parsed->data_dir != abs) {
      log::warn(kDraftLog, "recovery file not read",
                {{"file", file.string()}, {"error", "it is another data directory's"}});
      continue;
    }
    for (auto& d : parsed->drafts) {
      // A draft already held wins over the file's, so the list is never overwritten with older
      // text, and the file beside the data directory takes precedence over the runtime folder's.
      if (!names_fit(d.vault, d.path) || find_draft(d.vault, d.path) != g_drafts.end()) continue;
      if (read >= kKeptDrafts) break;
      if (put(KeptDraft{std::move(d.vault), std::move(d.path), d.rev, std::move(d.text), d.failed}, true)) ++read;
    }
    // Reached only by a file that was parsed and belongs to this directory. The skipped ones are
    // not recorded, so settle_recovered() leaves them on disk.
    g_recovered_from.push_back(file);
  }
  // The recovered flags are set by now, so the files stay while a draft needs them; one with an
  // empty drafts array can go at once.
  count_failed();
  settle_recovered();
  if (read > 0) log::info(kDraftLog, "unsaved text read back from the recovery file", {{"drafts", read}});
  return read;
}

}  // namespace tarnelo::app::desktop
