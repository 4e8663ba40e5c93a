// The eight operations of HttpSyncServer: the changes feed, the chunk
// endpoints and the file endpoints.
#include "syncclient/http.hpp"

#include "contracts/api_error.hpp"
#include "contracts/vault_path.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

namespace http = platform::http;

namespace {

// JSON answers are read under the API's answer limit; the chunk requests set
// the chunk's own.
http::Request make_request(std::string method, std::string url, std::stop_token stop) {
  // Holds no Authorization header: send_authorized adds it, since the token can change between two
  // sends of one request.
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.stop = std::move(stop);
  r.max_body_bytes = contracts::kApiAnswerBytes;
  return r;
}

void json_body(http::Request& r, std::string body) {
  r.headers.push_back({"Content-Type", "application/json", false});
  r.body = std::move(body);
}

SyncError ops_offline_decoding() { return SyncError::offline("error decoding response body"); }

// A vault path in the form it is sent: its normal form, checked first, so no
// text can leave the "files/" prefix through dot segments the HTTP layer
// would resolve.
SyncResult<std::string> checked_path(std::string_view path) {
  // The checked text is returned, not the argument, and the URL must be built from it; otherwise
  // the form that was checked and the form that is sent could differ.
  auto checked = contracts::check_vault_path(path);
  if (!checked) return tl::unexpected(SyncError::invalid_path(checked.error()));
  return std::move(*checked);
}

}  // namespace

// `rev` goes out as sinceRev, so a value of 7 asks for "manifest?sinceRev=7". A 200 with an
// unreadable list is a Server error with status 200, unlike the file and chunk queries, which
// report an undecodable answer as offline.
SyncResult<Manifest> HttpSyncServer::fetch_manifest(std::uint64_t rev, std::stop_token stop) {
  auto req = make_request("GET", api_url("manifest?sinceRev=" + std::to_string(rev)), std::move(stop));
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  if (res->status != 200) return tl::unexpected(parse_sync_api_error(res->status, res->body));
  auto manifest = read_manifest(res->body);
  // The server answered: say what it sent, so the copy does not look offline.
  if (!manifest)
    return tl::unexpected(SyncError{
        SyncError::Server{200, std::nullopt, "the server's change list did not decode: " + manifest.error()}});
  return std::move(*manifest);
}

// An empty optional means the server answered 404; it is not an error. A path that fails the check
// returns before anything is sent.
SyncResult<std::optional<Remote>> HttpSyncServer::get_remote_file(std::string_view path, std::stop_token stop) {
  auto checked = checked_path(path);
  TARNELO_TRY(checked);
  auto req = make_request("GET", api_url("files/" + encode_vault_path(*checked)), std::move(stop));
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  if (res->status == 404) return std::optional<Remote>();
  if (res->status != 200) return tl::unexpected(parse_sync_api_error(res->status, res->body));
  auto remote = read_remote(res->body);
  if (!remote) return tl::unexpected(ops_offline_decoding());
  return std::optional<Remote>(std::move(*remote));
}

// Three results must be kept apart: an empty optional for a 404, a pointer to zero bytes for an
// empty chunk, and an error for the rest. The bytes are not hashed here, only their length is
// bounded.
SyncResult<std::optional<SharedBytes>> HttpSyncServer::get_chunk(const HashText& hash, std::stop_token stop) {
  auto req = make_request("GET", api_url("chunks/" + encode_path_segment(hash.str())), std::move(stop));
  // An error page is small; a chunk is at most kMaxChunkBytes, and a body
  // that runs past it is not the chunk, whatever the server announced.
  req.max_body_bytes = kMaxChunkBytes;
  auto buffer = std::make_shared<base::Bytes>();
  bool too_long = false;
  http::DataSink sink = [&](std::span<const std::uint8_t> data) {
    // Tested before inserting, so the buffer never grows past the reserved size. A chunk of
    // exactly kMaxChunkBytes passes; one byte more ends the transfer.
    if (buffer->size() + data.size() > kMaxChunkBytes) {
      too_long = true;
      return false;
    }
    // Address space only: pages are touched as bytes arrive, and the buffer
    // never moves while it grows.
    if (buffer->capacity() == 0) buffer->reserve(kMaxChunkBytes);
    buffer->insert(buffer->end(), data.begin(), data.end());
    return true;
  };
  auto res = send_authorized(req, &sink);
  if (!res) {
    // Refusing data in the sink makes the send fail, which send_authorized can only report as
    // offline. The flag tells this case apart, since here the server did answer.
    if (too_long)
      return tl::unexpected(
          SyncError{SyncError::Server{200, std::nullopt, "chunk " + hash.str() + " came back with other bytes"}});
    return tl::unexpected(std::move(res.error()));
  }
  if (res->status == 404) return std::optional<SharedBytes>();
  if (res->status != 200) return tl::unexpected(parse_sync_api_error(res->status, res->body));
  return std::optional<SharedBytes>(std::move(buffer));
}

// The plain form for servers without streaming of their own: the whole chunk is fetched first and
// the sink is called once, with an empty span for an empty chunk. On a 404 the sink is not called.
SyncResult<bool> SyncServer::stream_chunk(const HashText& hash, const ChunkSink& sink, std::stop_token stop) {
  auto got = get_chunk(hash, stop);
  TARNELO_TRY(got);
  if (!*got) return false;
  // The three stars unwrap the result, the optional and the shared pointer; the first two were
  // checked just above.
  if (!sink(std::span<const std::uint8_t>(***got)))
    return tl::unexpected(SyncError::offline("the receiver stopped the transfer"));
  return true;
}

// Hands over the pieces as they arrive, so the sink may already hold part of the chunk when an
// error comes back. The receiver must treat its data as complete only when this returns true.
SyncResult<bool> HttpSyncServer::stream_chunk(const HashText& hash, const ChunkSink& sink, std::stop_token stop) {
  auto req = make_request("GET", api_url("chunks/" + encode_path_segment(hash.str())), std::move(stop));
  // An error page is small and goes to the answer's body; only a 2xx body
  // reaches the sink, which judges its length itself.
  req.max_body_bytes = kMaxChunkBytes;
  http::DataSink forward = [&](std::span<const std::uint8_t> data) { return sink(data); };
  auto res = send_authorized(req, &forward);
  TARNELO_TRY(res);
  if (res->status == 404) return false;
  if (res->status != 200) return tl::unexpected(parse_sync_api_error(res->status, res->body));
  return true;
}

// Asks in batches and joins the answers in order. If the batch size were 3, seven hashes would go
// out as 3, 3 and 1. One failed batch fails the call and drops the answers gathered so far, so a
// caller never takes a partial list for a full one.
SyncResult<std::vector<HashText>> HttpSyncServer::find_missing_chunks(const std::vector<HashText>& hashes,
                                                                      std::stop_token stop) {
  std::vector<HashText> out;
  // With nothing to ask, the answer is known without a request, even offline.
  if (hashes.empty()) return out;
  const std::string url = api_url("chunks/missing");
  for (std::size_t start = 0; start < hashes.size(); start += kMissingBatch) {
    const std::size_t count = std::min(kMissingBatch, hashes.size() - start);
    // `stop` is copied, not moved as elsewhere, because each further batch needs it again.
    auto req = make_request("POST", url, stop);
    json_body(req, missing_body(hashes.data() + start, count));
    auto res = send_authorized(req);
    TARNELO_TRY(res);
    if (res->status != 200) return tl::unexpected(parse_sync_api_error(res->status, res->body));
    auto missing = read_missing(res->body);
    if (!missing) return tl::unexpected(ops_offline_decoding());
    out.insert(out.end(), std::make_move_iterator(missing->begin()), std::make_move_iterator(missing->end()));
  }
  return out;
}

SyncResult<void> HttpSyncServer::put_chunk(const HashText& hash, SharedBytes bytes, std::stop_token stop) {
  auto req = make_request("PUT", api_url("chunks/" + encode_path_segment(hash.str())), std::move(stop));
  req.headers.push_back({"Content-Type", "application/octet-stream", false});
  req.body = std::move(bytes);
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  // Both statuses count as stored and the body is not read. Any other one, including other 2xx
  // codes, is an error.
  if (res->status == 200 || res->status == 204) return {};
  return tl::unexpected(parse_sync_api_error(res->status, res->body));
}

// Sends the list of chunks, not their bytes; those go through put_chunk. If the server lacks some,
// the outcome is MissingChunks, and the caller can upload them and commit again.
SyncResult<CommitOutcome> HttpSyncServer::put_remote_file(std::string_view path, std::uint64_t parent_rev,
                                                          const HashText& hash, const std::vector<ChunkRef>& chunks,
                                                          std::stop_token stop) {
  auto checked = checked_path(path);
  TARNELO_TRY(checked);
  auto req = make_request("PUT", api_url("files/" + encode_vault_path(*checked)), std::move(stop));
  req.headers.push_back({"x-parent-rev", std::to_string(parent_rev), false});
  req.headers.push_back({"x-hash", hash.str(), false});
  json_body(req, put_body(chunks));
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  return read_commit_reply(res->status, res->body);
}

// Takes the same reply reader as a put, so a 404 comes back as the outcome Gone, and a 204 as
// Committed without an entry from the server.
SyncResult<CommitOutcome> HttpSyncServer::delete_remote_file(std::string_view path, std::uint64_t parent_rev,
                                                             std::stop_token stop) {
  auto checked = checked_path(path);
  TARNELO_TRY(checked);
  auto req = make_request("DELETE", api_url("files/" + encode_vault_path(*checked)), std::move(stop));
  req.headers.push_back({"x-parent-rev", std::to_string(parent_rev), false});
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  return read_commit_reply(res->status, res->body);
}

// Both paths are checked before the request is built, so a bad target cannot leave a rename half
// asked for. Here the parent revision travels in the JSON body, not in an x-parent-rev header.
SyncResult<CommitOutcome> HttpSyncServer::rename_remote_file(std::string_view from, std::string_view to,
                                                             std::uint64_t parent_rev, std::stop_token stop) {
  auto old_path = checked_path(from);
  TARNELO_TRY(old_path);
  auto new_path = checked_path(to);
  TARNELO_TRY(new_path);
  auto req = make_request("POST", api_url("rename"), std::move(stop));
  json_body(req, rename_body(*old_path, *new_path, parent_rev));
  auto res = send_authorized(req);
  TARNELO_TRY(res);
  return read_commit_reply(res->status, res->body);
}

}  // namespace tarnelo::syncclient
