// The sync engine's view of a vault's server: eight operations on one vault,
// and their implementation over the server's vault file API under
// "{base}/api/v1/vaults/{vault}/".
//
//   fetch_manifest      GET    manifest?sinceRev={rev}          200
//   get_remote_file     GET    files/{path}                     200 | 404 → none
//   get_chunk           GET    chunks/{hash}                    200 | 404 → none
//   find_missing_chunks POST   chunks/missing  {"hashes":[…]}   200, ≤ 4096 hashes a request
//   put_chunk           PUT    chunks/{hash}   raw bytes        200 | 204
//   put_remote_file     PUT    files/{path}    x-parent-rev, x-hash, {"chunks":[…]}  → CommitOutcome
//   delete_remote_file  DELETE files/{path}    x-parent-rev                          → CommitOutcome
//   rename_remote_file  POST   rename          {"from","parentRev","to"}             → CommitOutcome
//
// Every request carries "Authorization: Bearer <device token>". A 401 asks the
// token source for a new token once and sends the same request (same URL,
// headers and body buffer) once more; whatever the second answer is goes to
// the operation's status check. Nothing else is retried here.
//
// Vault paths are checked by the vault path rules first (a path that breaks
// one is InvalidPath and nothing is sent) and go into URLs in their normal
// form, percent-encoded segment by segment (the '/' separators kept, every
// byte outside A–Z a–z 0–9 - . _ ~ as %XX), so no path can leave its
// "files/" prefix: "a b/c%d" → "a%20b/c%25d".
//
// Errors (SyncError): no answer → Offline with the HTTP layer's text (never
// the URL); a status the operation does not take → Server {status, code,
// message} from the server's error body, or {status, none, "HTTP {status}"};
// a success body that does not decode → Offline "error decoding response
// body" (the changes feed says what did not decode instead, as a Server
// error with status 200); a refused token that cannot be renewed →
// Unauthorized "device token refused and cannot be renewed".
//
// Bodies are read whole, a chunk at most 4,194,304 bytes: a longer chunk body
// is dropped as it arrives and reported as "chunk {hash} came back with other
// bytes". Every other answer is cut off past contracts::kApiAnswerBytes
// (Offline "the answer is larger than 4194304 bytes").
//
// Threads: one HttpSyncServer is shared (shared_ptr) by a copy's cycle, its
// chunk transfers and its event stream; every operation may run on any
// thread at the same time as the others. Operations block their caller; a
// stop token ends the request in progress (Offline "the request was
// cancelled"), and so does cancel_requests for every request of the server,
// in flight or later: a copy that closes or a quit that cannot wait any
// longer ends a stalled upload there instead of after the HTTP idle
// time-out. cancel_waiting ends only the requests in flight for some time
// now (Sync now on a cycle that waits on a stalled server); later ones go
// out as usual. Every request goes out with the idle bound
// http::kServerAnswerIdle (or the client's own, when shorter) unless it
// sets its own, and with the rate http::kServerAnswerMinRate: a server that
// stops answering, or answers a byte now and then, fails the cycle as
// Offline within that bound. The token is
// guarded by its own mutex, held only to copy or replace it.
#pragma once

#include "contracts/chunker.hpp"
#include "base/codec.hpp"
#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "http/http.hpp"
#include "syncclient/http_types.hpp"
#include "syncclient/state_error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

using SharedBytes = std::shared_ptr<const base::Bytes>;

inline constexpr std::size_t kMissingBatch = 4096;
inline constexpr std::size_t kMaxChunkBytes = contracts::kMaxChunkSize;

// The eight operations of one vault on its server. Implementations are
// shared by everything an open copy runs and must be thread-safe.
class SyncServer {
 public:
  virtual ~SyncServer() = default;

  virtual SyncResult<Manifest> fetch_manifest(std::uint64_t rev, std::stop_token stop = {}) = 0;
  virtual SyncResult<std::optional<Remote>> get_remote_file(std::string_view path, std::stop_token stop = {}) = 0;
  // The bytes as the server sent them; the caller checks them.
  virtual SyncResult<std::optional<SharedBytes>> get_chunk(const HashText& hash, std::stop_token stop = {}) = 0;
  // The same bytes handed to `sink` piece by piece as they arrive, so the
  // caller need not hold them: true when the server sent the chunk, false
  // when it has none. A sink that answers false ends the request, which then
  // fails (Offline, cancelled). Unchecked like get_chunk. By default the
  // whole of get_chunk in one piece.
  using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;
  virtual SyncResult<bool> stream_chunk(const HashText& hash, const ChunkSink& sink, std::stop_token stop = {});
  virtual SyncResult<std::vector<HashText>> find_missing_chunks(const std::vector<HashText>& hashes,
                                                                std::stop_token stop = {}) = 0;
  virtual SyncResult<void> put_chunk(const HashText& hash, SharedBytes bytes, std::stop_token stop = {}) = 0;
  virtual SyncResult<CommitOutcome> put_remote_file(std::string_view path, std::uint64_t parent_rev,
                                                    const HashText& hash, const std::vector<ChunkRef>& chunks,
                                                    std::stop_token stop = {}) = 0;
  virtual SyncResult<CommitOutcome> delete_remote_file(std::string_view path, std::uint64_t parent_rev,
                                                       std::stop_token stop = {}) = 0;
  virtual SyncResult<CommitOutcome> rename_remote_file(std::string_view from, std::string_view to,
                                                       std::uint64_t parent_rev, std::stop_token stop = {}) = 0;
};

// Where the device token of one server session comes from. The application
// adapts its server session to this (current token; a challenge login when
// the server refuses it). Thread-safe.
class DeviceTokenSource {
 public:
  virtual ~DeviceTokenSource() = default;
  // The current token; empty when there is none.
  virtual std::string token() const = 0;
  // A new token after the server refused `refused`; nullopt when none can be
  // had (no login keys, the server refuses the sign-in); an error (Offline …)
  // when the server could not be asked.
  virtual SyncResult<std::optional<std::string>> renew(const std::string& refused) = 0;
};

// A token source made of two functions.
std::shared_ptr<DeviceTokenSource> make_token_source(
    std::function<std::string()> token,
    std::function<SyncResult<std::optional<std::string>>(const std::string& refused)> renew);

// The vault-path encoding of URLs (one percent-encoder for the program).
inline std::string encode_vault_path(std::string_view path) { return base::percent_encode_path(path); }
inline std::string encode_path_segment(std::string_view segment) {
  return base::percent_encode_component(segment);
}

// The server's error body {"error":{"code","message","details"?}}.
struct ErrorBody {
  contracts::ErrorCode code = contracts::ErrorCode::Internal;
  std::string message;
  nlohmann::json details;  // null when absent
};

// The body of a failed answer when it is the server's error body: the code
// one of the fourteen words exactly, message a text, no key given twice.
std::optional<ErrorBody> read_error_body(std::string_view body);
// Server {status, code, message}, or {status, none, "HTTP {status}"}.
SyncError parse_sync_api_error(int status, std::string_view body);
// The answer to a put, delete or rename:
//   200 → Committed / Merged with the body's "entry" ("merged": true only
//         as the JSON literal); an entry that does not read → Server {200,
//         none, "entry in response: …"}; a body that is not JSON → Offline
//   204 → Committed with placeholder_entry()      403 → Forbidden   404 → Gone
//   409 → Conflict, with details.entry when that reads as an Entry
//   422 → MissingChunks (details.missing; unreadable → empty) for the code
//         missing_chunks, else the Server error
//   any other status (201 included) → the Server error
SyncResult<CommitOutcome> read_commit_reply(int status, std::string_view body);

class HttpSyncServer final : public SyncServer {
 public:
  // base → the API base to use now (the in-app tunnel's forwarder or the base).
  using Route = std::function<std::string(const std::string& base)>;

  // Every trailing '/' of `base` goes; the token is taken from the source now.
  HttpSyncServer(std::shared_ptr<const platform::http::Client> client, std::string base, contracts::VaultId vault,
                 std::shared_ptr<DeviceTokenSource> token_source);
  HttpSyncServer(const HttpSyncServer&) = delete;
  HttpSyncServer& operator=(const HttpSyncServer&) = delete;

  // Installed once by the copy's opener; consulted anew by every operation.
  void set_route(Route route);
  // Ends every request in progress and every later one as cancelled; for
  // good (the copy's next opening builds a new server).
  void cancel_requests() { cancelled_.request_stop(); }
  // Ends the requests in flight for at least `age` (Offline "the request
  // was cancelled"); answers how many. Later requests are not affected.
  std::size_t cancel_waiting(std::chrono::milliseconds age);
  // How long the request in flight that has gone longest without moving a
  // share of the minimum rate (kMovedStep bytes either way) has waited so;
  // zero when none is in flight. A server that sends a byte a second waits
  // as long as a silent one.
  std::chrono::milliseconds longest_wait() const;

  const std::string& base() const { return base_; }
  const contracts::VaultId& vault() const { return vault_; }
  // A copy of the token requests carry now.
  std::string sync_server_token() const;
  // The route's answer for `base` (trailing '/' removed), or `base`.
  std::string effective_base() const;
  // "{effective base}/api/v1/vaults/{vault}/{rest}"
  std::string api_url(std::string_view rest) const;

  // Authorization first, then the request's own headers; one renewal and one
  // resend on 401. A 2xx body goes to `sink` when one is given.
  SyncResult<platform::http::Response> send_authorized(const platform::http::Request& request,
                                                       const platform::http::DataSink* sink = nullptr);

  SyncResult<Manifest> fetch_manifest(std::uint64_t rev, std::stop_token stop = {}) override;
  SyncResult<std::optional<Remote>> get_remote_file(std::string_view path, std::stop_token stop = {}) override;
  SyncResult<std::optional<SharedBytes>> get_chunk(const HashText& hash, std::stop_token stop = {}) override;
  SyncResult<bool> stream_chunk(const HashText& hash, const ChunkSink& sink, std::stop_token stop = {}) override;
  SyncResult<std::vector<HashText>> find_missing_chunks(const std::vector<HashText>& hashes,
                                                        std::stop_token stop = {}) override;
  SyncResult<void> put_chunk(const HashText& hash, SharedBytes bytes, std::stop_token stop = {}) override;
  SyncResult<CommitOutcome> put_remote_file(std::string_view path, std::uint64_t parent_rev, const HashText& hash,
                                            const std::vector<ChunkRef>& chunks, std::stop_token stop = {}) override;
  SyncResult<CommitOutcome> delete_remote_file(std::string_view path, std::uint64_t parent_rev,
                                               std::stop_token stop = {}) override;
  SyncResult<CommitOutcome> rename_remote_file(std::string_view from, std::string_view to, std::uint64_t parent_rev,
                                               std::stop_token stop = {}) override;

 private:
  std::shared_ptr<const platform::http::Client> client_;
  std::string base_;
  contracts::VaultId vault_;
  std::shared_ptr<DeviceTokenSource> token_source_;
  mutable std::mutex mutex_;  // token_ and route_
  std::string token_;
  Route route_;
  std::stop_source cancelled_;
  // The requests in flight: when each went out and what ends it.
  struct InFlight {
    std::chrono::steady_clock::time_point since;
    std::stop_source* ending = nullptr;
    std::chrono::steady_clock::time_point moved;  // the last step either way, or `since`
    std::uint64_t moved_bytes = 0;                  // the bytes moved by then
  };
  // A quarter of the minimum rate's bytes: a request that keeps the rate
  // moves it in under 4 s (a quarter of the rate's window), the wait after
  // which the copy says it is waiting on its server.
  static constexpr std::uint64_t kMovedStep = platform::http::kServerAnswerMinRate.bytes / 4;
  mutable std::mutex flight_mutex_;
  std::uint64_t next_flight_ = 0;
  std::map<std::uint64_t, InFlight> in_flight_;
};

}  // namespace tarnelo::syncclient
