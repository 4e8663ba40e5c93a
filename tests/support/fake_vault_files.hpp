// The fake server's vault file API: what a real server keeps per vault (a
// content-addressed chunk store, files with every revision's content, a
// change journal) and the routes both file clients speak to, under
// /api/v1/vaults/{vault}/:
//
//   GET    manifest?sinceRev=N   {"journalId","latestRev","changes","truncated"}, a page at a time
//   GET    chunks/{hash}         the bytes, or 404
//   POST   chunks/missing        {"hashes":[…]} (≤ 4096, else 400) → {"missing":[…]}
//   PUT    chunks/{hash}         ≤ 4 MiB, must hash to {hash} (else 400) → 204
//   GET    files/{path...}       {"hash","rev","chunks","size"}, or 404
//   PUT    files/{path...}       x-parent-rev (optional), x-hash, {"chunks":[…]}
//   DELETE files/{path...}       x-parent-rev (optional)
//   POST   rename                {"from","to","parentRev"?,"relink"?}
//
// latestRev of a truncated page is read one of two ways (set_latest_rev):
// the highest revision the page reaches (its last change), or the journal's
// head; an untruncated page always answers the head.
//
// Parent revisions, alike for put, delete and rename: absent means no check;
// 0 means no file may be at the path (a file there answers 409); n > 0 means
// the file must be there (else 404) at revision n. A stale parent answers
// 409 with the server's entry in details.entry, except a put of a .md or
// .txt file (texts at most 1 MiB), which is merged three ways, line by line,
// against the content the file had at the parent revision: edits that do
// not overlap answer 200 with "merged": true and the merged entry; edits
// that overlap answer the 409 (set_merge_mode forces either outcome). A put
// of the content the file already has makes no revision and answers the
// current entry. A commit naming chunks the store lacks answers 422
// missing_chunks with details.missing; a commit whose chunks do not hash to
// x-hash answers 400. Successful writes answer 200 {"entry": {path, hash,
// size, modTime, isDir, rev}, "merged": false}, or, with
// set_bare_answers(true), 204 without a body (and 409 without an entry).
//
// A rename moves a file or a whole folder (every file under it, each with a
// rename change; the answer is the folder's entry); with "relink": true the
// Markdown pages linking to a moved file are rewritten as puts of their own.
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
// alter a chunk, start its journal over, and refuse requests with 429
// rate_limited.
//
// Every journal change is handed to the change listener (the events socket
// publishes it), under the store's lock: the listener must not call back.
//
// Thread-safe: one mutex guards all vaults; handlers copy what they answer.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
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

// The role's word on the wire ("view", "edit", "owner"), and back.
std::string role_word(FakeRole role);
std::optional<FakeRole> role_from_word(const std::string& word);

// What a stale put of a text file gets.
enum class MergeMode { ThreeWay, AlwaysMerge, AlwaysConflict };
// latestRev of a truncated manifest page: its last change's revision, or
// the journal's head.
enum class LatestRev { PageEnd, JournalHead };

// The vault marker .tarnelo/vault.yaml a server writes into every vault.
struct FakeVaultMarker {
  std::string id;
  std::string name;
  std::string home_server_id;
  std::string home_name;
  std::string owner;  // "username@serverid"
};
std::string vault_marker_yaml(const FakeVaultMarker& marker);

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
  bool has_vault(const std::string& vault) const;
  void set_role(const std::string& vault, const std::string& user_id, FakeRole role);
  void remove_role(const std::string& vault, const std::string& user_id);
  std::optional<FakeRole> role(const std::string& vault, const std::string& user_id) const;
  // user id → role of every member of the vault.
  std::map<std::string, FakeRole> members_of(const std::string& vault) const;
  // vault → role of every vault the user is a member of.
  std::map<std::string, FakeRole> vaults_of(const std::string& user_id) const;
  // Changes served per manifest page (default 1000).
  void set_page_size(std::size_t changes);
  void set_latest_rev(LatestRev reading);
  void set_merge_mode(MergeMode mode);
  // Successful writes answer 204 and conflicts 409 without an entry.
  void set_bare_answers(bool bare);
  // The next `requests` requests answer 429 rate_limited with Retry-After.
  void rate_limit(int requests, int retry_after_seconds = 1);

  using ChangeListener = std::function<void(const std::string& vault, const nlohmann::json& change)>;
  void set_change_listener(ChangeListener listener);

  // Writes a file as another device would: its bytes chunked and stored, a
  // put recorded with `origin` (default {"device": other_device()}). Any
  // non-empty path text is taken, so a test can hold names a device refuses.
  // Answers the rev.
  std::uint64_t put_file(const std::string& vault, const std::string& path, std::string_view bytes,
                         std::optional<nlohmann::json> origin = std::nullopt);
  void remove_file(const std::string& vault, const std::string& path);
  std::optional<FakeFile> file(const std::string& vault, const std::string& path) const;
  // The file's bytes assembled from the store; nullopt when absent or a chunk is gone.
  std::optional<std::string> file_bytes(const std::string& vault, const std::string& path) const;
  // The bytes the vault held at a revision (of a put or rename), kept for
  // every revision.
  std::optional<std::string> revision_bytes(const std::string& vault, std::uint64_t rev) const;
  // The device id put_file writes with by default.
  static const std::string& other_device();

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
  LatestRev latest_rev_ = LatestRev::PageEnd;
  MergeMode merge_mode_ = MergeMode::ThreeWay;
  bool bare_answers_ = false;
  int rate_limited_ = 0;
  int retry_after_ = 1;
  ChangeListener listener_;
};

}  // namespace tarnelo::testing
