/*
 * Turns JSON bodies into the sync client's typed values and builds the request bodies that go the
 * other way. Private record structs name the JSON keys, the json reader fills them, and the read
 * functions move the checked fields into the public types. Failures come back as text in the
 * expected value. A manifest is read in two stages, the head first and then each change on its
 * own, so that a change whose only fault is its path can be set aside without losing the rest.
 */
#include "syncclient/http_types.hpp"

#include "base/codec.hpp"
#include "contracts/json_types.hpp"
#include "base/log.hpp"
#include "contracts/vault_path.hpp"
#include "contracts/words.hpp"
#include "syncclient/state_origin.hpp"

namespace tarnelo::syncclient {

namespace json = base::json;

namespace {

// A vault path read from JSON: NFC, then the vault path rules.
struct PathText {
  // Filled only after check_vault_path accepts the input, and it holds the text that check
  // returned, not the raw JSON string.
  std::string text;
};

// An array member kept in the parsed tree (no copy).
struct ArrayRef {
  // Null until ReadTraits sets it, and it points into the parsed tree, so the tree must outlive
  // this and a successful read must come before any dereference.
  const json::Node* node = nullptr;
};

}  // namespace
}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

template <>
struct ReadTraits<syncclient::PathText> {
  static bool read(const Node& n, syncclient::PathText& out, Reader& r) {
    // The type is tested before the path rules, so a number is reported as a wrong type and not as
    // a bad path.
    if (!n.is_string()) return r.invalid_type(n, "a vault path");
    auto checked = contracts::check_vault_path(n.str);
    if (!checked) return r.fail_at_end(contracts::path_error_text(checked.error()), n);
    out.text = std::move(*checked);
    return true;
  }
  static std::string expecting() { return "a vault path"; }
};

// Accepts any array without looking at its members. That lets a manifest head be read successfully
// even when one of its changes is malformed, and leaves the judgement on each member to
// read_manifest.
template <>
struct ReadTraits<syncclient::ArrayRef> {
  static bool read(const Node& n, syncclient::ArrayRef& out, Reader& r) {
    if (!n.is_array()) return r.invalid_type(n, "a sequence");
    out.node = &n;
    return true;
  }
  static std::string expecting() { return "a sequence"; }
};

}  // namespace tarnelo::base::json

namespace tarnelo::syncclient {

namespace {

// The strings in json_fields are the keys on the wire and may differ from the member names, as
// modTime does from mod_time. A member can be renamed freely, but changing a key changes what is
// accepted.
struct EntryRecord {
  PathText path;
  HashText hash;
  std::uint64_t size = 0;
  base::Timestamp mod_time{};
  bool is_dir = false;
  std::uint64_t rev = 0;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &EntryRecord::path),       json::field("hash", &EntryRecord::hash),
                      json::field("size", &EntryRecord::size),       json::field("modTime", &EntryRecord::mod_time),
                      json::field("isDir", &EntryRecord::is_dir),    json::field("rev", &EntryRecord::rev)};
  }
};

struct RemoteRecord {
  HashText hash;
  std::uint64_t rev = 0;
  std::vector<ChunkRef> chunks;
  std::uint64_t size = 0;
  static constexpr std::string_view json_name = "Remote";
  static constexpr auto json_fields() {
    return std::tuple{json::field("hash", &RemoteRecord::hash), json::field("rev", &RemoteRecord::rev),
                      json::field("chunks", &RemoteRecord::chunks), json::field("size", &RemoteRecord::size)};
  }
};

struct MissingRecord {
  std::vector<HashText> missing;
  static constexpr std::string_view json_name = "Missing";
  static constexpr auto json_fields() { return std::tuple{json::field("missing", &MissingRecord::missing)}; }
};

// The head of a manifest. Its changes stay unread behind an ArrayRef, because reading them as a
// typed vector here would make one bad path fail the whole body.
struct ManifestRecord {
  std::string journal_id;
  std::uint64_t latest_rev = 0;
  ArrayRef changes;
  bool truncated = false;
  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("journalId", &ManifestRecord::journal_id),
                      json::field("latestRev", &ManifestRecord::latest_rev),
                      json::field("changes", &ManifestRecord::changes),
                      json::field("truncated", &ManifestRecord::truncated)};
  }
};

// One change of a manifest. The strict reading takes its paths by the vault
// path rules; the loose one takes them as plain texts: when the loose reading
// reads and the strict one did not, the paths are all that is wrong with it.
template <class Path>
struct ChangeRecordOf {
  std::uint64_t rev = 0;
  contracts::ChangeOp op = contracts::ChangeOp::Put;
  Path path;
  // The optional members are from_path and hash; unholdable_rev and read_manifest test from_path
  // before using it.
  std::optional<Path> from_path;
  std::optional<HashText> hash;
  std::uint64_t size = 0;
  base::Timestamp at{};
  ChangeOrigin origin;
  static constexpr std::string_view json_name = "Change";
  static constexpr auto json_fields() {
    return std::tuple{json::field("rev", &ChangeRecordOf::rev),         json::field("op", &ChangeRecordOf::op),
                      json::field("path", &ChangeRecordOf::path),       json::field("fromPath", &ChangeRecordOf::from_path),
                      json::field("hash", &ChangeRecordOf::hash),       json::field("size", &ChangeRecordOf::size),
                      json::field("at", &ChangeRecordOf::at),           json::field("origin", &ChangeRecordOf::origin)};
  }
};
using ChangeRecord = ChangeRecordOf<PathText>;
using LooseChangeRecord = ChangeRecordOf<std::string>;

// The values are positional and must follow the member order of Entry. In the record size and rev
// have the same integer type, so swapping them would still compile.
Entry to_entry(EntryRecord&& r) {
  return Entry{std::move(r.path.text), std::move(r.hash), r.size, r.mod_time, r.is_dir, r.rev};
}

// A change that did not read: its revision when this device only cannot
// hold its path (every other value reads, a path breaks the vault path
// rules), else the reader's description of what is wrong besides the paths.
tl::expected<std::uint64_t, std::string> unholdable_rev(const json::Node& change, std::string strict_error) {
  // The loose record differs from the strict one only in its path type. If it fails too, something
  // other than a path is wrong, and its message is returned because the strict message might speak
  // only of the path.
  auto loose = json::read_node<LooseChangeRecord>(change);
  if (!loose) return tl::unexpected(loose.error().message);
  // Both paths are checked again, since a rename may have a good path and a bad from_path. With
  // rev 7, a readable hash and a path that breaks the rules, the result is 7.
  bool bad_path = !contracts::check_vault_path(loose->path);
  if (loose->from_path && !contracts::check_vault_path(*loose->from_path)) bad_path = true;
  // Here the loose reading worked and the paths are fine, so the path rules do not explain the
  // strict failure. The strict error is handed back and the change is treated as malformed.
  if (!bad_path) return tl::unexpected(std::move(strict_error));
  return loose->rev;
}

// Gives the path exactly as it was sent, without the vault path check, because it is used for
// changes whose path may have failed that check. A change that is no object, or has no string
// under the key, gives an empty text.
std::string path_text_of(const json::Node& change) {
  const json::Node* p = change.is_object() ? change.find("path") : nullptr;
  return p && p->is_string() ? p->str : std::string();
}

}  // namespace

// Each alternative has its own overload, so a new kind of outcome does not compile until it gets a
// word. The words are literals, so the returned view stays valid without the outcome.
std::string_view commit_outcome_word(const CommitOutcome& outcome) {
  struct Word {
    std::string_view operator()(const CommitOutcome::Committed&) const { return "committed"; }
    std::string_view operator()(const CommitOutcome::Merged&) const { return "merged"; }
    std::string_view operator()(const CommitOutcome::Conflict&) const { return "conflict"; }
    std::string_view operator()(const CommitOutcome::Gone&) const { return "gone"; }
    std::string_view operator()(const CommitOutcome::Forbidden&) const { return "forbidden"; }
    std::string_view operator()(const CommitOutcome::MissingChunks&) const { return "missing chunks"; }
  };
  return std::visit(Word{}, outcome.kind);
}

// Built once on first use and returned by reference, which stays valid until program exit. The
// dereference relies on from_text accepting 64 zero digits.
const HashText& zero_hash() {
  static const HashText zero = *HashText::from_text(std::string(64, '0'));
  return zero;
}

Entry placeholder_entry() {
  return Entry{std::string(), zero_hash(), 0, base::Timestamp{}, false, 0};
}

// Either the whole manifest is returned or an error is; changes collected before a malformed one
// are dropped with `out`. Refused changes do not count as errors and are reported beside the
// accepted ones.
tl::expected<Manifest, std::string> read_manifest(std::string_view body) {
  // The tree is kept in a local for the whole function because head.changes points into it.
  auto node = json::parse(body);
  if (!node) return tl::unexpected(node.error().text());
  json::Reader reader(body);
  ManifestRecord head;
  if (!json::ReadTraits<ManifestRecord>::read(*node, head, reader)) return tl::unexpected(reader.error());

  Manifest out;
  out.journal_id = std::move(head.journal_id);
  out.latest_rev = head.latest_rev;
  out.truncated = head.truncated;
  out.changes.reserve(head.changes.node->items.size());
  std::size_t index = 0;
  for (const json::Node& item : head.changes.node->items) {
    // Strict reading comes first, and unholdable_rev is asked only when that fails. Accepted
    // changes keep the order of the array.
    auto change = json::read_node<ChangeRecord>(item);
    if (change) {
      Change c;
      c.op = change->op;
      c.rev = change->rev;
      c.path = std::move(change->path.text);
      if (change->from_path) c.from_path = std::move(change->from_path->text);
      c.hash = std::move(change->hash);
      c.size = change->size;
      c.at = change->at;
      c.origin = std::move(change->origin);
      out.changes.push_back(std::move(c));
    } else if (auto rev = unholdable_rev(item, change.error().message)) {
      // The revision is kept with the raw path and the strict reader's reason, so the caller can
      // still account for a change that was not taken.
      out.refused.push_back(RefusedChange{*rev, path_text_of(item), change.error().message});
      log::warn("syncclient::http", "a change from the server cannot be taken on this device; passed over",
                {{"rev", *rev}, {"path", base::utf8_lossy(out.refused.back().path)},
                 {"error", out.refused.back().reason}});
    } else {
      return tl::unexpected("change " + std::to_string(index) + ": " + rev.error());
    }
    // Counts refused changes as well, so the number in an error is the zero-based position in the
    // array. With a good change, a refused one and then a malformed one, the text starts with
    // "change 2: ".
    ++index;
  }
  return out;
}

tl::expected<Remote, std::string> read_remote(std::string_view body) {
  auto r = json::read_text<RemoteRecord>(body);
  if (!r) return tl::unexpected(r.error().message);
  // Positional again: rev comes before size here, while Entry takes size before rev.
  return Remote{std::move(r->hash), r->rev, std::move(r->chunks), r->size};
}

tl::expected<std::vector<HashText>, std::string> read_missing(std::string_view body) {
  auto r = json::read_text<MissingRecord>(body);
  if (!r) return tl::unexpected(r.error().message);
  return std::move(r->missing);
}

tl::expected<Entry, std::string> read_entry_node(const json::Node& node) {
  auto r = json::read_node<EntryRecord>(node);
  if (!r) return tl::unexpected(r.error().message);
  return to_entry(std::move(*r));
}

// Uses the same keys as ChangeRecordOf, so both must change together. Absent from_path and hash
// are left out instead of being written as null, and the ordered type keeps the keys in the order
// they are assigned.
nlohmann::ordered_json change_json(const Change& change) {
  nlohmann::ordered_json out;
  out["rev"] = change.rev;
  out["op"] = std::string(contracts::word_of(change.op));
  out["path"] = change.path;
  if (change.from_path) out["fromPath"] = *change.from_path;
  if (change.hash) out["hash"] = change.hash->str();
  out["size"] = change.size;
  out["at"] = base::format_rfc3339(change.at);
  out["origin"] = change_origin_json(change.origin);
  return out;
}

std::string put_body(const std::vector<ChunkRef>& chunks) {
  // Written by hand: chunk lists of large files run to thousands of entries,
  // and hash texts never need escaping.
  std::string out = "{\"chunks\":[";
  // With a 64-character hash an entry takes 84 characters including its comma, plus the digits of
  // the size, so 96 leaves room for 12 digits. A longer size only costs a reallocation.
  out.reserve(out.size() + chunks.size() * 96 + 2);
  bool first = true;
  for (const auto& c : chunks) {
    if (!first) out += ',';
    first = false;
    out += "{\"hash\":\"";
    out += c.hash.str();
    out += "\",\"size\":";
    out += std::to_string(c.size);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string rename_body(std::string_view from, std::string_view to, std::uint64_t parent_rev) {
  nlohmann::ordered_json body;
  body["from"] = std::string(from);
  body["parentRev"] = parent_rev;
  body["to"] = std::string(to);
  // The replace handler puts a replacement character in place of invalid UTF-8, where the default
  // handler would throw. The indent of -1 gives compact output on one line.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// `first` must point to at least `count` hashes; with a count of zero it is not read and the list
// is empty. The 67 characters reserved for each are 64 for the hash, two quotes and a comma.
std::string missing_body(const HashText* first, std::size_t count) {
  std::string out = "{\"hashes\":[";
  out.reserve(out.size() + count * 67 + 2);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ',';
    out += '"';
    out += first[k].str();
    out += '"';
  }
  out += "]}";
  return out;
}

}  // namespace tarnelo::syncclient
