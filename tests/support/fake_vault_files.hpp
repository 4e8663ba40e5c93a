// The fake server's vault file API: what a real server keeps per vault (a
// content-addressed chunk store, files with revisions, a change journal) and
// the routes both file clients speak to, under /api/v1/vaults/{vault}/:
//
//   GET    manifest?sinceRev=N   {"journalId","latestRev","changes","truncated"}, a page at a time
//                                (a truncated page's latestRev is its last change's rev)
//   GET    chunks/{hash}         the bytes, or 404
//   POST   chunks/missing        {"hashes":[…]} (≤ 4096, else 400) → {"missing":[…]}
//   PUT    chunks/{hash}         ≤ 4 MiB, must hash to {hash} (else 400) → 204
//   GET    files/{path...}       {"hash","rev","chunks","size"}, or 404
//   PUT    files/{path...}       x-parent-rev (optional), x-hash, {"chunks":[…]}
//   DELETE files/{path...}       x-parent-rev (optional)
//   POST   rename                {"from","parentRev","to"}
//
// Writes are conditional on the parent revision: 0 for a path that exists,
// or a revision that is not the file's, answers 409 with the server's entry
// in details.entry — except a stale put of a .md or .txt file (both texts at
// most 1 MiB), which the fake merges (the server's text, then the pushed
// lines it lacks) and answers 200 with "merged": true. A commit naming
// chunks the store lacks answers 422 missing_chunks with details.missing; a
// commit whose chunks do not hash to x-hash answers 400. Successful writes
// answer 200 {"entry": {path, hash, size, modTime, isDir, rev}, "merged": false}.
//
// Access: with a FakeApi, every request needs a valid bearer token of a
// vault member (401 without one, 403 for a non-member); view members get 403
// for every write (the missing-chunks query and chunk PUTs included), and
// only owners may write under .tarnelo/. Without a FakeApi every request is
// let in as an owner.
//
// Faults: everything FakeServer's fault rules do (a status, a delay, a drop
// before or after the handler ran, a truncated or corrupted body) applies to
// these routes through pattern(); beyond that the store itself can lose or
// alter a chunk and start its journal over.
//
// Thread-safe: one mutex guards all vaults; handlers copy what they answer.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

namespace detail {
struct FakeVault;
}

enum class FakeRole { View, Edit, Owner };

enum class VaultEndpoint { Manifest, GetChunk, MissingChunks, PutChunk, GetFile, PutFile, DeleteFile, Rename };

struct FakeChunkRef {
  std::string hash;
  std::uint64_t size = 0;
};

struct FakeFile {
  std::string hash;
  std::uint64_t rev = 0;
  std::vector<FakeChunkRef> chunks;
  std::uint64_t size = 0;
  std::string mod_time;  // RFC 3339
};

class FakeVaultFiles {
 public:
  // Registers the routes on `server`; `api` (may be null) checks tokens.
  // Keep it alive while requests may reach its routes.
  FakeVaultFiles(FakeServer& server, const FakeApi* api);
  ~FakeVaultFiles();
  FakeVaultFiles(const FakeVaultFiles&) = delete;
  FakeVaultFiles& operator=(const FakeVaultFiles&) = delete;

  // The route pattern of an endpoint, for FakeServer::add_fault and
  // wait_for_requests: "/api/v1/vaults/{vault}/chunks/{hash}", …
  static std::string pattern(VaultEndpoint endpoint);
  static std::string_view method(VaultEndpoint endpoint);
  // Requests so far, in flight now, most in flight at once.
  RouteStats stats(VaultEndpoint endpoint) const;

  // A new vault (a fresh ULID unless given) holding only its marker
  // .tarnelo/vault.yaml (id, name, home, owner), written at revision 1 as a
  // real server does. The name, home and owner come from `summary` (a vault
  // list entry) where it has them, else "Vault", this server and
  // "ann@{server id}". Answers its id.
  std::string add_vault(std::optional<std::string> id = std::nullopt,
                        const nlohmann::json& summary = nlohmann::json());
  void set_role(const std::string& vault, const std::string& user_id, FakeRole role);
  // Changes served per manifest page (default 1000).
  void set_page_size(std::size_t changes);

  // Writes a file as another device would: its bytes chunked and stored, a
  // put recorded with `origin` (default {"peer":…}). Any non-empty path text
  // is taken, so a test can hold names a device refuses. Answers the rev.
  std::uint64_t put_file(const std::string& vault, const std::string& path, std::string_view bytes,
                         std::optional<nlohmann::json> origin = std::nullopt);
  void remove_file(const std::string& vault, const std::string& path);
  std::optional<FakeFile> file(const std::string& vault, const std::string& path) const;
  // The file's bytes assembled from the store; nullopt when absent or a chunk is gone.
  std::optional<std::string> file_bytes(const std::string& vault, const std::string& path) const;

  bool has_chunk(const std::string& vault, const std::string& hash) const;
  std::size_t chunk_count(const std::string& vault) const;
  // The server loses a chunk (later commits naming it get 422).
  void drop_chunk(const std::string& vault, const std::string& hash);
  // GET chunks/{hash} serves these bytes from now on (the store keeps the real ones).
  void tamper_chunk(const std::string& vault, const std::string& hash, std::string bytes);
  // Journal started over: a new journalId and one put per file from rev 1.
  void reset_journal(const std::string& vault);
  // Appends a raw change object to the journal (its "rev" is set to the next revision).
  std::uint64_t append_raw_change(const std::string& vault, nlohmann::json change);
  std::string journal_id(const std::string& vault) const;
  std::vector<nlohmann::json> journal(const std::string& vault) const;

 private:
  // `body`: the chunk PUT's body, read by the route as it arrives.
  FakeResponse handle(VaultEndpoint endpoint, const FakeRequest& request, FakeBodyReader* body);
  detail::FakeVault* find(const std::string& id);
  const detail::FakeVault* find(const std::string& id) const;

  const FakeApi* api_;
  std::map<VaultEndpoint, FakeServer::RouteId> routes_;
  FakeServer& server_;
  mutable std::mutex m_;
  std::map<std::string, std::unique_ptr<detail::FakeVault>> vaults_;
  std::size_t page_size_ = 1000;
};

}  // namespace tarnelo::testing
