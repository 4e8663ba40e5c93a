#include "app/files/file_ops.hpp"

#include "app/files/access.hpp"
#include "app/files/relink.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "app/files/disk.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "contracts/vault_path.hpp"
#include "syncclient/http_types.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tarnelo::app {

namespace {

using contracts::Entry;
using contracts::VaultId;

ShellError too_large() { return contracts::bad_request_error("the file is over 256 MiB"); }

ShellResult<std::string> checked(std::string_view text) {
  auto path = contracts::check_vault_path(text);
  if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
  return std::move(*path);
}

bool has_local_copy(const VaultTarget& target) {
  return std::holds_alternative<std::shared_ptr<OpenCopy>>(target.place);
}
const std::string& server_of(const VaultTarget& target) { return std::get<std::string>(target.place); }

vaultstore::StoreRegistry& stores(AppState& state) { return *state.stores; }

std::string vault_prefix(const Ulid& vault) { return "/vaults/" + vault.str(); }

// The first '/'-separated segments of path that are not empty.
std::size_t segment_count(std::string_view path) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > pos) ++n;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return n;
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Padded or unpadded standard base64 after trimming; nothing else.
std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = base::base64_decode(base::trim_unicode(text));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The vault found, its path checked by the rules and readable here: the
// opening steps of every command that reads.
struct Located {
  VaultTarget target;
  std::string path;
};
ShellResult<Located> locate_readable(AppState& state, std::string_view vault, std::string_view path_text) {
  auto target = copy_by_id(state, vault);
  TARNELO_TRY(target);
  auto path = checked(path_text);
  TARNELO_TRY(path);
  if (!is_path_readable(*state.access, target->id, *path))
    return contracts::unexpected(contracts::not_found_error("no file " + *path));
  return Located{std::move(*target), std::move(*path)};
}

}  // namespace

vaultstore::ChangeOrigin device_change_origin(const AppState& state, const Ulid& vault) {
  const WriteOrigin origin = write_origin(state, vault);
  if (const auto* device = std::get_if<ChangeOriginDevice>(&origin)) return vaultstore::ChangeOrigin::device(device->device);
  return vaultstore::ChangeOrigin::local();
}

ShellResult<VaultFile> read_vault_bytes(AppState& state, const Ulid& vault, std::string_view path,
                                        std::uint64_t max_bytes) {
  auto opened = stores(state).read_store_file(VaultId{vault}, path);
  if (!opened) return contracts::unexpected(contracts::to_shell_error(opened.error()));
  if (opened->entry.size > max_bytes) return contracts::unexpected(too_large());
  VaultFile file{opened->entry, {}};
  file.bytes.reserve(opened->entry.size);
  while (auto piece = opened->content->next()) {
    if (!*piece) return contracts::unexpected(contracts::to_shell_error(piece->error()));
    // The file may have grown since it was opened.
    if (file.bytes.size() + (*piece)->size() > max_bytes) return contracts::unexpected(too_large());
    file.bytes.append((*piece)->begin(), (*piece)->end());
  }
  return file;
}

ShellResult<std::optional<std::string>> read_vault_text(AppState& state, const Ulid& vault, std::string_view path) {
  auto file = read_vault_bytes(state, vault, path);
  if (!file) {
    if (file.error().code == contracts::ErrorCode::NotFound) return std::optional<std::string>{};
    return contracts::unexpected(file.error());
  }
  return std::optional<std::string>{base::utf8_lossy(file->bytes)};
}

contracts::ShellError error_from_store_at(const contracts::StoreError& error, std::string_view target, bool tracked_too) {
  contracts::ShellError refused = contracts::to_shell_error(error);
  if (const auto* c = std::get_if<contracts::StoreError::Conflict>(&error.kind);
      c && c->current.path == target && (tracked_too || c->current.rev == 0))
    refused.message = std::string(c->current.is_dir ? "a folder" : "a file") + " already exists at " + std::string(target);
  return refused;
}

ShellResult<Entry> write_local_file(AppState& state, const Ulid& vault, std::string_view path, std::string_view bytes,
                                    std::optional<std::uint64_t> parent_rev, std::optional<std::string>* index_note) {
  vaultstore::WriteOptions options;
  options.parent_rev = parent_rev;
  options.origin = device_change_origin(state, vault);
  std::optional<contracts::StoreError> not_recorded;
  options.not_recorded = &not_recorded;
  auto entry = stores(state).write_store_file(VaultId{vault}, path,
                                              vaultstore::content_from_bytes(base::Bytes(bytes.begin(), bytes.end())),
                                              std::move(options));
  // What the disk under the copy has, in front of an error of the disk.
  auto disk = [&]() -> std::string {
    auto root = stores(state).store_root(VaultId{vault});
    if (!root) return {};
    if (auto cause = disk_cause({*root})) return *cause + ": ";
    return "the local copy at \xE2\x80\x9C" + root->string() + "\xE2\x80\x9D: ";
  };
  if (!entry) {
    contracts::ShellError refused = error_from_store_at(entry.error(), path, false);
    // A path the store refuses (a link out of the folder) is the path's
    // fault, not the disk's.
    if (std::holds_alternative<contracts::StoreError::Io>(entry.error().kind) &&
        refused.code != contracts::ErrorCode::InvalidPath)
      refused.message = disk() + refused.message;
    return contracts::unexpected(std::move(refused));
  }
  if (not_recorded && index_note)
    *index_note = disk() + "the file is saved, but the copy's index could not record it (" +
                  contracts::store_error_text(*not_recorded) + "); the copy takes it in at its next scan";
  return *entry;
}

ShellResult<Entry> upload_to_target(AppState& state, const VaultTarget& target, std::string_view path,
                                    std::string_view bytes, std::optional<std::uint64_t> parent_rev,
                                    std::optional<std::string>* index_note) {
  TARNELO_TRY(check_writable(state, target.id, path));
  TARNELO_TRY(check_not_copy_owned(path));
  if (has_local_copy(target)) return write_local_file(state, target.id, path, bytes, parent_rev, index_note);
  return upload_vault_file(state, target.id, server_of(target), path, bytes, parent_rev);
}

// --- fs_tree -------------------------------------------------------------------

// An entry's text with a short path: hash 64, time 20, keys and the rest 70.
constexpr std::size_t kTreeEntryBytes = 192;

std::vector<Entry> under_prefix(std::vector<Entry> entries, std::string_view prefix) {
  if (prefix.empty()) return entries;
  std::vector<Entry> kept;
  for (auto& e : entries)
    if (contracts::path_within(e.path, prefix)) kept.push_back(std::move(e));
  return kept;
}

bool within_depth(std::string_view path, std::string_view prefix, std::optional<std::uint64_t> depth) {
  if (!depth) return true;
  const std::size_t p = segment_count(path);
  const std::size_t q = segment_count(prefix);
  // An entry above the prefix (cannot happen after under_prefix) counts as 0.
  return (p > q ? p - q : 0) <= *depth;
}

ShellResult<std::vector<Entry>> server_tree(AppState& state, const std::string& server_url, const Ulid& vault,
                                            std::string_view prefix) {
  std::uint64_t cursor = 0;
  std::map<std::string, nlohmann::json> replay;
  for (std::size_t pages = 0;; ++pages) {
    // As many pages as the sync engine pulls in one cycle.
    if (pages == kMaxTreePages)
      return contracts::unexpected(contracts::unavailable_error("the server's change list did not end within " +
                                                                std::to_string(kMaxTreePages) + " pages"));
    auto page = server_json(state, server_url, "GET", vault_prefix(vault) + "/manifest?sinceRev=" + std::to_string(cursor));
    TARNELO_TRY(page);
    const nlohmann::json& changes = member(*page, "changes");
    std::uint64_t page_end = 0;
    if (changes.is_array()) {
      for (const auto& change : changes) {
        page_end = std::max(page_end, json_u64(member(change, "rev")).value_or(0));
        const nlohmann::json& p = member(change, "path");
        const std::string path = p.is_string() ? p.get<std::string>() : std::string();
        const nlohmann::json& op = member(change, "op");
        if (op == "delete") {
          replay.erase(path);
        } else if (op == "rename") {
          const nlohmann::json& from = member(change, "fromPath");
          if (from.is_string()) replay.erase(from.get<std::string>());
          replay[path] = change;
        } else {
          replay[path] = change;
        }
      }
    }
    // A truncated page goes on from its own last change: latestRev is the
    // journal's latest, and jumping there would skip the changes between.
    const std::uint64_t latest = json_u64(member(*page, "latestRev")).value_or(0);
    const std::uint64_t next = page_end > 0 ? page_end : latest;
    if (member(*page, "truncated") == true && next > cursor) {
      cursor = next;
      continue;
    }
    break;
  }

  const base::Timestamp now = base::now_utc();
  std::vector<Entry> files;
  for (const auto& [raw, change] : replay) {
    auto path = contracts::check_vault_path(raw);
    if (!path || path->empty()) continue;
    Entry e;
    e.path = *path;
    e.size = json_u64(member(change, "size")).value_or(0);
    const nlohmann::json& at = member(change, "at");
    std::optional<base::Timestamp> when;
    if (at.is_string()) when = base::parse_rfc3339(at.get<std::string>());
    e.mod_time = when.value_or(now);
    const nlohmann::json& hash = member(change, "hash");
    std::optional<contracts::HashText> parsed;
    if (hash.is_string())
      if (auto h = contracts::parse_hash_hex(hash.get<std::string>())) parsed = *h;
    e.hash = parsed.value_or(contracts::empty_content_hash());
    e.rev = json_u64(member(change, "rev")).value_or(0);
    files.push_back(std::move(e));
  }
  // Normalization can reorder or merge paths.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  files = under_prefix(std::move(files), prefix);

  std::map<std::string, Entry> tree;
  for (auto& file : files) {
    std::string joined;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t slash = file.path.find('/', pos);
      if (slash == std::string::npos) break;
      auto folder = contracts::child_vault_path(joined, std::string_view(file.path).substr(pos, slash - pos));
      if (!folder) break;
      joined = *folder;
      if (!tree.count(joined))
        tree.emplace(joined, Entry{joined, contracts::empty_content_hash(), 0, file.mod_time, true, 0});
      pos = slash + 1;
    }
    tree[file.path] = file;
  }
  std::vector<Entry> out;
  out.reserve(tree.size());
  for (auto& [_, e] : tree) out.push_back(std::move(e));
  return out;
}

ShellResult<std::string> fs_tree(AppState& state, TreeArgs args) {
  auto located = locate_readable(state, args.vault, args.prefix.value_or(""));
  TARNELO_TRY(located);
  const VaultTarget* target = &located->target;
  const std::string* prefix = &located->path;
  std::vector<Entry> entries;
  if (has_local_copy(*target)) {
    auto listed = stores(state).list_store_folder(VaultId{target->id}, *prefix, true);
    if (!listed) return contracts::unexpected(contracts::to_shell_error(listed.error()));
    entries = std::move(*listed);
  } else {
    auto rebuilt = server_tree(state, server_of(*target), target->id, *prefix);
    if (!rebuilt) return contracts::unexpected(say_server_answered(*target, std::move(rebuilt.error())));
    entries = under_prefix(std::move(*rebuilt), *prefix);
  }
  // Written as text: a value per entry costs several times the answer's
  // bytes, and a vault's tree is the largest answer the page asks for.
  // The list is an array: each entry the server listed in the copy's place
  // says so, as vaults_list's entries do ("{"copyNotOpened":…," before the
  // entry's own members).
  std::string note;
  {
    nlohmann::json noted = nlohmann::json::object();
    say_server_answered(*target, noted);
    if (!noted.empty()) {
      note = base::json::dump_compact(noted);
      note.back() = ',';
    }
  }
  std::string out;
  out.reserve(2 + entries.size() * (kTreeEntryBytes + note.size()));
  out.push_back('[');
  for (const auto& e : entries) {
    if (!is_path_readable(*state.access, target->id, e.path)) continue;
    if (!within_depth(e.path, *prefix, args.depth)) continue;
    if (out.size() > 1) out.push_back(',');
    if (note.empty()) {
      contracts::append_entry_json(out, e);
    } else {
      // Members in the value's order: the note's name sorts before the
      // entry's, so it goes in right after the brace.
      out += note;
      const std::size_t brace = out.size();
      contracts::append_entry_json(out, e);
      out.erase(brace, 1);
    }
  }
  out.push_back(']');
  return out;
}

// --- fs_read -------------------------------------------------------------------

namespace {

// Whole sequences only: a prefix cut inside a character still reads as text.
void drop_partial_character(std::string& bytes) {
  std::size_t i = bytes.size(), back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i == 0) return;
  const unsigned char lead = static_cast<unsigned char>(bytes[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > back + 1) bytes.resize(i - 1);
}

ShellResult<VaultFile> read_local_prefix(AppState& state, const Ulid& vault, std::string_view path,
                                         std::uint64_t prefix) {
  auto opened = stores(state).read_store_file(VaultId{vault}, path);
  if (!opened) return contracts::unexpected(contracts::to_shell_error(opened.error()));
  VaultFile file{opened->entry, {}};
  while (file.bytes.size() < prefix) {
    auto piece = opened->content->next();
    if (!piece) break;
    if (!*piece) return contracts::unexpected(contracts::to_shell_error(piece->error()));
    file.bytes.append((*piece)->begin(), (*piece)->end());
  }
  if (file.bytes.size() > prefix) file.bytes.resize(prefix);
  return file;
}

ShellResult<nlohmann::json> read_file_json(AppState& state, const PathArgs& args, std::optional<std::uint64_t> prefix) {
  auto located = locate_readable(state, args.vault, args.path);
  TARNELO_TRY(located);
  const VaultTarget* target = &located->target;
  const std::string* path = &located->path;
  TARNELO_TRY(check_not_copy_internal(*path));

  ShellResult<VaultFile> file =
      prefix ? (has_local_copy(*target) ? read_local_prefix(state, target->id, *path, *prefix)
                                        : download_vault_prefix(state, server_of(*target), target->id, *path, *prefix))
             : (has_local_copy(*target) ? read_vault_bytes(state, target->id, *path)
                                        : download_vault_file(state, server_of(*target), target->id, *path, kMaxFileBytes));
  if (!file) return contracts::unexpected(say_server_answered(*target, std::move(file.error())));
  if (file->bytes.size() > kMaxFileBytes) return contracts::unexpected(too_large());
  if (prefix && file->bytes.size() == *prefix) drop_partial_character(file->bytes);

  const std::string_view mime = mime_for_extension(*path);
  nlohmann::json out = nlohmann::json::object();
  out["entry"] = entry_to_json(file->entry);
  out["mime"] = mime;
  const bool textual = mime.starts_with("text/") || mime == "application/yaml" || mime == "application/json";
  if (textual && base::is_valid_utf8(file->bytes)) {
    out["text"] = std::move(file->bytes);
  } else {
    const auto* data = reinterpret_cast<const std::uint8_t*>(file->bytes.data());
    out["bytesBase64"] = base::base64_encode(std::span<const std::uint8_t>(data, file->bytes.size()));
  }
  say_server_answered(*target, out);
  return out;
}

}  // namespace

ShellResult<nlohmann::json> read_vault_file(AppState& state, PathArgs args) { return read_file_json(state, args, std::nullopt); }

ShellResult<nlohmann::json> read_vault_file_prefix(AppState& state, PathArgs args, std::uint64_t prefix_bytes) {
  return read_file_json(state, args, prefix_bytes);
}

EntryAnswer entry_answer(const contracts::Entry& entry) {
  return EntryAnswer{.path = entry.path,
                     .hash = entry.hash.str(),
                     .size = entry.size,
                     .mod_time = base::format_rfc3339(entry.mod_time),
                     .is_dir = entry.is_dir,
                     .rev = entry.rev};
}

EntryAnswer entry_answer(const contracts::Entry& entry, const VaultTarget& target) {
  EntryAnswer out = entry_answer(entry);
  out.copy_not_opened = server_answered_note(target);
  return out;
}

// --- fs_write ------------------------------------------------------------------

ShellResult<EntryAnswer> fs_write(AppState& state, WriteArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto path = checked(args.path);
  TARNELO_TRY(path);
  std::string content;
  if (args.text) {
    content = std::move(*args.text);
  } else if (args.bytes_base64) {
    // Four characters carry three bytes; refuse before decoding a huge text.
    if (args.bytes_base64->size() / 4 * 3 > kMaxFileBytes + 3) return contracts::unexpected(too_large());
    auto decoded = decode_base64(*args.bytes_base64);
    if (!decoded) return contracts::unexpected(contracts::bad_request_error("not base64"));
    content = std::move(*decoded);
  }
  if (content.size() > kMaxFileBytes) return contracts::unexpected(too_large());
  std::optional<std::string> index_note;
  auto entry = upload_to_target(state, *target, *path, content, args.parent_rev, &index_note);
  if (!entry) return contracts::unexpected(say_server_answered(*target, std::move(entry.error())));
  EntryAnswer out = entry_answer(*entry, *target);
  out.index_not_kept = std::move(index_note);
  return out;
}

// --- fs_mkdir ------------------------------------------------------------------

ShellResult<nlohmann::json> fs_mkdir(AppState& state, PathArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto folder = checked(args.path);
  TARNELO_TRY(folder);
  TARNELO_TRY(check_writable(state, target->id, *folder));
  auto marker = contracts::child_vault_path(*folder, contracts::kFolderMarker);
  if (!marker) return contracts::unexpected(contracts::to_shell_error(marker.error()));
  if (has_local_copy(*target)) {
    // A folder that already holds files exists; any failure just means "make it".
    // An empty vault's root lists as empty: it holds no file yet, so it too gets a marker.
    auto listed = stores(state).list_store_folder(VaultId{target->id}, *folder, false);
    if (listed && !listed->empty()) return nlohmann::json::object();
  }
  auto written = upload_to_target(state, *target, *marker, "", 0);
  if (!written) return contracts::unexpected(say_server_answered(*target, std::move(written.error())));
  nlohmann::json out = nlohmann::json::object();
  say_server_answered(*target, out);
  return out;
}

// --- fs_delete -----------------------------------------------------------------

namespace {

ShellResult<Entry> delete_at_target(AppState& state, const VaultTarget* target, std::string_view path_text,
                                    std::optional<std::uint64_t> parent_rev) {
  auto path = checked(path_text);
  TARNELO_TRY(path);
  TARNELO_TRY(check_writable(state, target->id, *path));
  TARNELO_TRY(check_not_copy_owned(*path));

  if (has_local_copy(*target)) {
    vaultstore::WriteOptions options;
    options.parent_rev = parent_rev;
    options.origin = device_change_origin(state, target->id);
    auto entry = stores(state).delete_store_path(VaultId{target->id}, *path, std::move(options));
    if (!entry) return contracts::unexpected(contracts::to_shell_error(entry.error()));
    return *entry;
  }

  const std::string& server = server_of(*target);
  // The answer is the file's entry as listed; its content is not needed, and
  // a large file must not be held in memory just to be deleted.
  auto before = describe_vault_file(state, server, target->id, *path, kMaxFileBytes);
  TARNELO_TRY(before);
  auto request = authorized_request(state, server, "DELETE",
                                    vault_prefix(target->id) + "/files/" + base::percent_encode_path(*path));
  TARNELO_TRY(request);
  if (parent_rev) request->set_header("x-parent-rev", std::to_string(*parent_rev));
  auto sent = server_api_call(*state.http_client, *request);
  TARNELO_TRY(sent);
  return *before;
}

}  // namespace

ShellResult<Entry> delete_vault_file(AppState& state, std::string_view vault_text, std::string_view path_text,
                                     std::optional<std::uint64_t> parent_rev) {
  auto target = copy_by_id(state, vault_text);
  TARNELO_TRY(target);
  return delete_at_target(state, &*target, path_text, parent_rev);
}

ShellResult<EntryAnswer> fs_delete(AppState& state, DeleteArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto entry = delete_at_target(state, &*target, args.path, args.parent_rev);
  if (!entry) return contracts::unexpected(say_server_answered(*target, std::move(entry.error())));
  return entry_answer(*entry, *target);
}

// --- fs_rename -----------------------------------------------------------------

ShellResult<EntryAnswer> fs_rename(AppState& state, RenameArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto from = checked(args.from);
  TARNELO_TRY(from);
  auto to = checked(args.to);
  TARNELO_TRY(to);
  TARNELO_TRY(check_writable(state, target->id, *from));
  TARNELO_TRY(check_writable(state, target->id, *to));
  TARNELO_TRY(check_not_copy_owned(*from));
  TARNELO_TRY(check_not_copy_owned(*to));
  // A move into itself is the caller's mistake, not a failure of the copy.
  if (contracts::path_within(*to, *from))
    return contracts::unexpected(contracts::bad_request_error("rename target is the source or inside it"));

  ShellResult<Entry> entry = [&]() -> ShellResult<Entry> {
    if (has_local_copy(*target)) return relink_after_rename(state, target->id, *from, *to, args.parent_rev);
    nlohmann::json body = {{"from", *from}, {"to", *to}, {"relink", true}};
    if (args.parent_rev) body["parentRev"] = *args.parent_rev;
    auto answer = server_json(state, server_of(*target), "POST", vault_prefix(target->id) + "/rename", body);
    TARNELO_TRY(answer);
    return parse_entry(*answer);
  }();
  if (!entry) return contracts::unexpected(say_server_answered(*target, std::move(entry.error())));
  return entry_answer(*entry, *target);
}

// --- fs_changes ----------------------------------------------------------------

ShellResult<nlohmann::json> fs_changes(AppState& state, ChangesArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  nlohmann::json out = nlohmann::json::object();
  if (!has_local_copy(*target)) {
    auto page = server_json(state, server_of(*target), "GET",
                            vault_prefix(target->id) + "/manifest?sinceRev=" + std::to_string(args.since_rev));
    TARNELO_TRY(page);
    const nlohmann::json& changes = member(*page, "changes");
    const bool more = member(*page, "truncated") == true;
    out["changes"] = changes;
    out["latestRev"] = member(*page, "latestRev");
    // A truncated page goes on from its own last change: a server may answer
    // the journal's head as latestRev, and asking from there would skip the
    // changes between.
    nlohmann::json next = member(*page, "latestRev");
    if (more && changes.is_array() && !changes.empty()) next = member(changes.back(), "rev");
    out["nextRev"] = next;
    out["more"] = more;
    return out;
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t since = std::min(args.since_rev, kMax);
  const std::uint64_t limit = std::min(args.limit.value_or(500), kMax);
  auto page = stores(state).read_journal_since(VaultId{target->id}, since, limit);
  if (!page) return contracts::unexpected(contracts::to_shell_error(page.error()));
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& change : page->changes)
    if (is_path_readable(*state.access, target->id, change.path))
      changes.push_back(nlohmann::json(syncclient::change_json(change)));
  // The last revision looked at, kept or filtered out: asking again from
  // there misses nothing, whatever the limit cut off.
  const std::uint64_t next = page->changes.empty() ? since : page->changes.back().rev;
  out["changes"] = std::move(changes);
  out["latestRev"] = page->latest_rev;
  out["nextRev"] = next;
  out["more"] = next < page->latest_rev;
  return out;
}

// --- fs_os_path, path_check ---------------------------------------------------------

ShellResult<OsPath> fs_os_path(AppState& state, PathArgs args) {
  auto located = locate_readable(state, args.vault, args.path);
  TARNELO_TRY(located);
  const VaultTarget* target = &located->target;
  const std::string* path = &located->path;
  std::optional<std::filesystem::path> root;
  if (has_local_copy(*target))
    if (auto r = stores(state).store_root(VaultId{target->id})) root = *r;
  if (!root) return contracts::unexpected(contracts::unavailable_error("the vault has no local copy"));
  std::string built = root->string();
  std::size_t pos = 0;
  while (pos <= path->size()) {
    const std::size_t slash = path->find('/', pos);
    const std::string_view segment =
        std::string_view(*path).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (built.empty() || built.back() != '/') built += '/';
    built += segment;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return OsPath{base::utf8_lossy(built)};
}

ShellResult<CheckedPath> path_check(AppState&, CheckArgs args) {
  auto path = checked(args.path);
  TARNELO_TRY(path);
  return CheckedPath{*path};
}

}  // namespace tarnelo::app
