// File states and chunk lists: the copy's base version of every synced file
// (tables `files` and `chunks` of sync.db).
//
// A file state is the file's server revision and content hash as they were
// when the copy last downloaded or uploaded it; its chunk list is the file's
// content-defined chunks in file order, numbered by `seq` from 0 without
// gaps. The two are written only through record_file_state, as a list of
// changes applied in list order inside one transaction — all of the list or
// none of it:
//
//   SetFile   {path, hash, rev}  sets the `files` row; leaves the chunk rows
//   SetChunks {path, chunks}     replaces the chunk rows; leaves the `files` row
//   Forget    {path}             removes the `files` row and every chunk row
//
// So a path may have chunk rows without a file state, or the reverse, when a
// caller records only one of the two. Order inside a list matters: Forget a
// then SetFile a leaves a row; SetFile a then Forget a leaves none.
//
// Texts are stored as handed over (no check on the way in); what is read back
// is checked again: a stored hash must be 64 lower-case hex characters
// (else LocalState "invalid hash: <text>") and, for whole-table reads, a
// stored path must pass the vault path rules (else LocalState with the
// rule's text). One bad value fails the whole read.
//
// Byte offsets are not stored: a chunk's offset is the sum of the sizes of
// the chunks before it in the same file, computed by locate_chunk:
//
//   path a.md   seq 0 size 5 | seq 1 size 7 | seq 2 size 9
//   offsets         0        |      5       |     12
//
// Each call is one database task (see state.hpp for threads and errors).
#pragma once

#include "contracts/chunker.hpp"
#include "contracts/hash.hpp"
#include "syncclient/state.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::syncclient {

struct FileState {
  std::uint64_t rev = 0;
  contracts::HashText hash;
  friend bool operator==(const FileState&, const FileState&) = default;
};

struct SetFile {
  std::string path;
  contracts::HashText hash;
  std::uint64_t rev = 0;  // above 2^63 − 1 is stored as 2^63 − 1
};
struct Forget {
  std::string path;
};
struct SetChunks {
  std::string path;
  std::vector<contracts::ChunkRef> chunks;  // in file order; sizes stored like revisions
};
using FileStateChange = std::variant<SetFile, Forget, SetChunks>;

// Where a chunk lies in a recorded file, as the database yields it: the path
// is not checked and the numbers are not clamped (callers drop bad paths and
// read negative numbers as 0).
struct ChunkLocation {
  std::string path;
  std::int64_t size = 0;
  std::int64_t offset = 0;
  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

inline constexpr int kChunkLocationLimit = 8;

// The state of one path (exact text comparison), or nullopt when it has none.
SyncResult<std::optional<FileState>> file_state(const SyncState& state, std::string_view path);
// Every state, keyed by the path's normal form and ordered by its bytes.
SyncResult<std::map<std::string, FileState>> all_file_states(const SyncState& state);
SyncResult<std::uint64_t> count_file_states(const SyncState& state);
// Applies the list in one transaction; an empty list touches nothing.
SyncResult<void> record_file_state(const SyncState& state, std::vector<FileStateChange> changes);

// The recorded chunk list of one path in file order; empty when none.
SyncResult<std::vector<contracts::ChunkRef>> chunks_of_path(const SyncState& state, std::string_view path);
// Up to 8 places (in no particular order) where a chunk with this exact hash
// text lies in the recorded files, one per occurrence.
SyncResult<std::vector<ChunkLocation>> locate_chunk(const SyncState& state, std::string_view hash);

}  // namespace tarnelo::syncclient
