// Moving one file between a local copy and its server as content-defined
// chunks.
//
// Upload (upload_file):
//   chunk the file ──► ask which distinct chunks the server lacks ──►
//   send those, read again from the file and checked against their hash,
//   at most 4 at a time ──► commit {hash, chunk list, parent rev}
//   ──► MissingChunks? send the named chunks again and commit again,
//       3 commits at most.
// A chunk whose bytes changed since the chunking never leaves the device:
// the upload fails ("… changed while it was being pushed; …") and nothing
// is committed. A 403 to the missing-chunks query or to a chunk send ends
// the upload with the outcome Forbidden.
//
// Download (download_file_chunks):
//   describe the server file ──► plan every distinct chunk's sources:
//     [staged copy] [the file on disk at its old offsets] [≤ 8 places sync.db
//     records] ──► stream the chunks in file order to the vault store's
//   write, at most 4 outstanding, fetching from the server only what no
//   source gives ──► the store checks the whole file against its hash and
//   replaces the old file only at the end.
// Every chunk is checked against its hash before the store takes it or it
// is named as a staged copy; the store's expected hash is always the
// server's file hash. For files of 2 or more chunks every fetched chunk is
// kept in the staging area (transfer_staging.hpp), so a failed download
// leaves them for the next attempt; a download that succeeds clears them.
// Such a chunk goes from the network into its partial staged file as it
// arrives, hashed on the way; bytes that hash otherwise go with that file.
//
// Memory: neither direction holds a file, and no size announced by the
// server sets an allocation. A chunk being kept is never in memory: the
// store reads it back from its partial staged file in small pieces when its
// turn comes. Otherwise at most 4 chunks (≤ 4 MiB each) are in memory.
//
// Threads: both calls block their caller (which must not be a thread the
// chunk operations need). Chunk operations run on threads of the call; file
// reads and writes go through run_chunk_task on the blocking pool, but for
// the writes of a chunk being kept, made on its operation's thread as the
// bytes arrive, and the read back, made on the caller's thread. A stop
// token ends the transfer at the next step; chunk operations still running
// when the call gives up are stopped (their requests cancelled) and joined
// before it returns, and their results are dropped.
//
// Log events: target "syncclient::transfer", level debug.
#pragma once

#include "runtime/pool.hpp"
#include "syncclient/http.hpp"
#include "syncclient/state.hpp"
#include "syncclient/transfer_staging.hpp"
#include "vaultstore/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnelo::syncclient {

inline constexpr std::uint64_t kMaxUploadBytes = 2'147'483'648;  // 2 GiB: one byte more is refused
inline constexpr std::size_t kChunksInFlight = 4;
inline constexpr int kCommitAttempts = 3;

// Runs a blocking routine on the blocking pool and waits for it; a routine
// that ends abnormally gives LocalState "chunk task: " + what happened.
template <class F>
auto run_chunk_task(F&& routine) -> SyncResult<std::invoke_result_t<F&>> {
  auto r = platform::runtime::blocking_pool().run(routine);
  if (!r) return tl::unexpected(SyncError::local_state("chunk task: " + r.error().text));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
    return {};
  else
    return std::move(*r);
}

struct UploadReport {
  CommitOutcome outcome;  // the last commit's reply, or Forbidden (403 before any commit)
  HashText hash;
  std::vector<ChunkRef> chunks;
  std::uint64_t size = 0;
  std::uint64_t chunks_sent = 0;  // summed over the attempts whose sends all succeeded
};

// Pushes `path` of the copy at `root`, based on server revision `parent_rev`
// (0: a new file). Errors: Store (the file cannot be read, or changed while
// it was pushed), Refused "{path} is over the 2 GiB limit per file",
// LocalState "chunk task: …", and the server's errors unchanged.
SyncResult<UploadReport> upload_file(SyncServer& server, const std::filesystem::path& root, std::string_view path,
                                     std::uint64_t parent_rev, std::stop_token stop = {});

struct DownloadReport {
  Remote remote;              // as the server described the file
  std::uint64_t fetched = 0;  // chunk occurrences that came from the server
};

// Brings the server's `path` into the vault's open copy. nullopt when the
// server no longer has the file. `options` go to the store's write with the
// expected hash set to the server's. Errors: the first chunk failure (a
// server error, Server {404, not_found, "chunk {hash} is gone from the
// server"}, Server {200, none, "chunk {hash} came back with other bytes"}),
// else Store with the write's failure; the old file stays in place.
SyncResult<std::optional<DownloadReport>> download_file_chunks(std::shared_ptr<SyncServer> server,
                                                               vaultstore::StoreRegistry& stores,
                                                               const contracts::VaultId& vault,
                                                               const SyncState& state, std::string_view path,
                                                               vaultstore::WriteOptions options,
                                                               std::stop_token stop = {});
// The same, written under another name of the copy (`target`): the server's
// file kept beside something of its own name here. Nothing on disk at
// `target` is taken as a source.
SyncResult<std::optional<DownloadReport>> download_file_chunks_to(std::shared_ptr<SyncServer> server,
                                                                  vaultstore::StoreRegistry& stores,
                                                                  const contracts::VaultId& vault,
                                                                  const SyncState& state, std::string_view path,
                                                                  std::string_view target,
                                                                  vaultstore::WriteOptions options,
                                                                  std::stop_token stop = {});

}  // namespace tarnelo::syncclient
