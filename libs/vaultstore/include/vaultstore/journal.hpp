// The change journal of a vault copy: every change the store learns of gets
// the next revision, in one transaction with the `files` rows it explains.
//
// Revisions are dense: a batch of k changes recorded on a journal whose
// highest rev is b gets b+1 … b+k, all with the same `at`. A batch is all or
// nothing: if any statement fails, no entry and no files row of it remain,
// and the next batch starts from the same b.
//
//   rev  op      path         from_path  hash  size  at    origin
//   1    put     a.md         NULL       …     12    t1    "local"
//   2    rename  b.md         a.md       …     12    t2    {"device":"01J…"}
//   3    delete  b.md         NULL       NULL  0     t3    "replica"
//
// The origin column holds JSON without white space: `device`/`peer` as
// {"device":"<ULID>"}, `job` as {"job":"<id>"}, the others as the quoted word.
//
// Threads: the functions take the index mutex themselves and block. The
// callers that record hold the store's write lock, so batches never
// interleave; readers see a batch whole or not at all.
#pragma once

#include "vaultstore/index.hpp"

#include <contracts/ids.hpp>
#include <contracts/words.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::vaultstore {

using contracts::ChangeOp;
using contracts::OriginKind;

// Who made a change.
struct ChangeOrigin {
  OriginKind kind = OriginKind::Local;
  contracts::Ulid id{};  // device and peer
  std::string job;       // job

  static ChangeOrigin device(contracts::Ulid id) { return {OriginKind::Device, id, {}}; }
  static ChangeOrigin peer(contracts::Ulid id) { return {OriginKind::Peer, id, {}}; }
  static ChangeOrigin job_id(std::string id) { return {OriginKind::Job, {}, std::move(id)}; }
  static ChangeOrigin replica() { return {OriginKind::Replica, {}, {}}; }
  static ChangeOrigin local() { return {OriginKind::Local, {}, {}}; }
  static ChangeOrigin access() { return {OriginKind::Access, {}, {}}; }

  friend bool operator==(const ChangeOrigin&, const ChangeOrigin&) = default;
};

// A recorded journal entry.
struct Change {
  ChangeOp op = ChangeOp::Put;
  std::uint64_t rev = 0;
  std::string path;                      // for a rename, the new path
  std::optional<std::string> from_path;  // a rename's old path
  std::optional<HashText> hash;
  std::uint64_t size = 0;
  Timestamp at{};                        // when it was recorded, whole ms
  ChangeOrigin origin;

  friend bool operator==(const Change&, const Change&) = default;
};

// A change to record.
struct NewChange {
  ChangeOrigin origin;
  ChangeOp op = ChangeOp::Put;
  std::string path;
  std::optional<std::string> from_path;
  std::optional<HashText> hash;
  std::uint64_t size = 0;
  Timestamp mod_time{};             // the file's; kept in files.mod_time for put and rename
  std::optional<FileStamp> stamp;   // put: what the file looked like when hashed; rename: as it is after the move
};

struct JournalPage {
  std::vector<Change> changes;  // increasing rev
  std::uint64_t latest_rev = 0;
};

// The JSON text of an origin; Io "origin: …" if it cannot be written.
StoreResult<std::string> encode_origin(const ChangeOrigin& origin);
// The origin of a JSON text as encode_origin writes it; the reader's message
// on failure.
tl::expected<ChangeOrigin, std::string> decode_origin(std::string_view text);
// "device", "peer", "job", "replica", "local", "access"; else an error naming
// the word and the six expected.
tl::expected<OriginKind, std::string> origin_kind(std::string_view word);

// Records the batch (see the top of this file); answers the entries in order.
StoreResult<std::vector<Change>> record_changes(IndexDb& index, const std::vector<NewChange>& changes);

// Entries with rev > since, at most `limit`, and the highest rev.
StoreResult<JournalPage> read_journal_page(IndexDb& index, std::uint64_t since, std::uint64_t limit);
// The highest rev (0 for an empty journal).
StoreResult<std::uint64_t> latest_journal_rev(IndexDb& index);

}  // namespace tarnelo::vaultstore
