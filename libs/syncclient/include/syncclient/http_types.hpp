// The records of file sync as they travel on the vault file API, and their
// strict readers:
//
//   Manifest  {"journalId","latestRev","changes":[Change…],"truncated"}
//   Change    {"rev","op","path","fromPath"?,"hash"?,"size","at","origin"}
//   Remote    {"hash","rev","chunks":[{"hash","size"}…],"size"}
//   Entry     {"path","hash","size","modTime","isDir","rev"}
//   Missing   {"missing":["<hash>"…]}
//
// Every reader refuses a known key given twice, a negative, fractional or
// exponent number, a path that breaks the vault path rules (checked after
// NFC) and a hash that is not 64 lower-case hex characters; other keys are
// skipped. Nothing is checked across fields (chunk sizes against `size`,
// hashes against content).
//
// One exception to "one bad value spoils the answer": a change whose only
// fault is a path this device cannot hold (`path` or `fromPath` breaking
// the vault path rules, such as a name Windows refuses) is not applied but
// listed in Manifest::refused with its revision and the rule, so the pull
// can move past it instead of failing at the same revision for ever. Any
// other change that does not read (an origin, time, hash, size or op it
// does not know, a missing key) fails the whole answer: passed over, that
// file's new version would never come, so the next cycle asks again.
//
// All functions are pure and thread-safe.
#pragma once

#include "contracts/chunker.hpp"
#include "contracts/hash.hpp"
#include "base/json.hpp"
#include "contracts/store.hpp"
#include "vaultstore/journal.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::syncclient {

using contracts::ChunkRef;
using contracts::Entry;
using contracts::HashText;
using Change = vaultstore::Change;

// A change of the feed that this device does not apply.
struct RefusedChange {
  std::uint64_t rev = 0;
  std::string path;    // the path text as the server sent it (empty when it was not a text)
  std::string reason;  // the reader's description
  friend bool operator==(const RefusedChange&, const RefusedChange&) = default;
};

struct Manifest {
  std::string journal_id;
  std::uint64_t latest_rev = 0;
  std::vector<Change> changes;  // in the server's order
  bool truncated = false;
  std::vector<RefusedChange> refused;  // in the server's order
};

// A server file: its hash, revision, chunks in file order, size.
struct Remote {
  HashText hash;
  std::uint64_t rev = 0;
  std::vector<ChunkRef> chunks;
  std::uint64_t size = 0;
  friend bool operator==(const Remote&, const Remote&) = default;
};

// The outcome of a conditional write (put, delete, rename).
struct CommitOutcome {
  struct Committed { Entry entry; };          // 200 without "merged": true, or 204 (placeholder)
  struct Merged { Entry entry; };             // 200 with "merged": true
  struct Conflict { std::optional<Entry> entry; };  // 409; the server's file when it named one
  struct Gone {};                             // 404
  struct Forbidden {};                        // 403
  struct MissingChunks { std::vector<HashText> hashes; };  // 422 missing_chunks
  using Kind = std::variant<Committed, Merged, Conflict, Gone, Forbidden, MissingChunks>;
  Kind kind;

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind); }
};

// "committed", "merged", "conflict", "gone", "forbidden", "missing chunks"
std::string_view commit_outcome_word(const CommitOutcome& outcome);

// 64 '0' characters: the hash of a reply that carries no content.
const HashText& zero_hash();
// The entry a 204 commit reply stands for: empty path, zero hash, size 0,
// rev 0, the Unix epoch, not a folder.
Entry placeholder_entry();

// Readers. The error text is the JSON reader's description.
tl::expected<Manifest, std::string> read_manifest(std::string_view body);
tl::expected<Remote, std::string> read_remote(std::string_view body);
tl::expected<std::vector<HashText>, std::string> read_missing(std::string_view body);
tl::expected<Entry, std::string> read_entry_node(const base::json::Node& node);

// A change as the user interface gets it: keys rev, op, path, fromPath,
// hash, size, at, origin in that order; fromPath and hash only when present.
nlohmann::ordered_json change_json(const Change& change);

// Request bodies, compact: {"chunks":[{"hash":…,"size":…}…]},
// {"from":…,"parentRev":…,"to":…}, {"hashes":[…]}.
std::string put_body(const std::vector<ChunkRef>& chunks);
std::string rename_body(std::string_view from, std::string_view to, std::uint64_t parent_rev);
std::string missing_body(const HashText* first, std::size_t count);

}  // namespace tarnelo::syncclient
