/*
 * Writes and reads a whole account list in chunks over the one-request exchange, and works out
 * which rendezvous endpoints to use. The put and get functions resolve the endpoint, open a socket
 * for that one call and hand it to the write or read loop. Both loops are steered by the position
 * in the ListChunk answers, and both are bounded so that a peer cannot keep them running for ever.
 * The endpoint functions let an environment override replace the tunnel's own endpoints and the
 * built-in one.
 */
#include "rendezvous/lists.hpp"

#include "base/codec.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnelo::rendezvous {
namespace {

RendezvousError list_unavailable(std::string message) {
  return {RendezvousError::Kind::Unavailable, std::move(message)};
}

}  // namespace

// The chunk count is rounded up, then doubled with 2 to spare for pieces asked for again. 3000
// bytes need 3 chunks, so the limit is 8; 1 byte gives 4.
std::size_t max_list_pieces(std::size_t blob_size) {
  std::size_t needed = (blob_size + kMaxChunk - 1) / kMaxChunk;
  return 2 * needed + 2;
}

RendezvousResult<void> write_rendezvous_list(const RendezvousSocket& socket, const ListWrite& list,
                                             const ExchangeTiming& timing) {
  if (list.blob.empty() || list.blob.size() > kMaxListBlob)
    return tl::unexpected(RendezvousError{RendezvousError::Kind::BadRequest, "an account list holds 1 byte to 64 KB"});
  const auto total = static_cast<std::uint32_t>(list.blob.size());
  const std::size_t piece_limit = max_list_pieces(list.blob.size());

  std::uint32_t position = 0;
  for (std::size_t pieces = 0;; ++pieces) {
    // Progress alone is not enough to end the loop soon: answers that advance by one byte at a
    // time would otherwise cost one exchange per byte.
    if (pieces == piece_limit) return tl::unexpected(list_unavailable("the rendezvous did not keep the list"));
    ListPut put;
    put.list_key = list.list_key;
    put.list_version = list.list_version;
    put.total_length = total;
    put.offset = position;
    put.signature = list.signature;
    // A blob of 2500 bytes goes out as 0 to 1024, 1024 to 2048 and 2048 to 2500 when each piece is
    // accepted in full.
    const std::size_t end = std::min<std::size_t>(position + kMaxChunk, total);
    put.chunk.assign(list.blob.begin() + position, list.blob.begin() + static_cast<std::ptrdiff_t>(end));

    auto answer = rendezvous_exchange(socket, encode_rendezvous_message(put), list.list_key, timing);
    TARNELO_TRY(answer);
    const auto* ack = std::get_if<ListChunk>(&*answer);
    if (!ack) return tl::unexpected(list_unavailable("the rendezvous refused the list"));
    // An equal version means the list is now held there. A higher one means a newer list is
    // already in place, which also counts as success.
    if (ack->list_version >= list.list_version) return {};
    // Only a position strictly ahead of the piece just sent keeps the write
    // moving; anything else would let the rendezvous hold us in a loop.
    if (ack->offset >= total || ack->offset <= position)
      return tl::unexpected(list_unavailable("the rendezvous did not keep the list"));
    // Continues where the answer asks, not at the end of the last piece: after 0 to 1024, an
    // offset of 500 sends 500 to 1524 next.
    position = ack->offset;
  }
}

RendezvousResult<std::optional<ListRead>> read_rendezvous_list(const RendezvousSocket& socket, const Key32& list_key,
                                                               const ExchangeTiming& timing) {
  // Both the bytes gathered so far and the cursor: its size is the next offset to request.
  Bytes held;
  // The (version, total) of the list being read, once a first chunk came.
  bool known = false;
  std::uint64_t known_version = 0;
  std::uint32_t known_total = 0;
  int restarts = 0;
  for (;;) {
    ListGet get{list_key, static_cast<std::uint32_t>(held.size())};
    auto answer = rendezvous_exchange(socket, encode_rendezvous_message(get), list_key, timing);
    TARNELO_TRY(answer);
    const auto* chunk = std::get_if<ListChunk>(&*answer);
    if (!chunk) return tl::unexpected(list_unavailable("the rendezvous refused the read"));
    // Version 0 with total 0 says there is no such list, which is a successful read with an empty
    // result, not an error.
    if (chunk->list_version == 0 && chunk->total_length == 0) return std::optional<ListRead>{};
    // Lists are at most 64 KB; a larger total is not one we wrote and would
    // only make us gather bytes for nothing.
    if (chunk->total_length > kMaxListBlob)
      return tl::unexpected(list_unavailable("the rendezvous announced a list above 64 KB"));

    // Chunks of two versions must not be joined into one blob, so a different version or total
    // discards what is held.
    const bool changed =
        known && (known_version != chunk->list_version || known_total != chunk->total_length);
    if (changed || chunk->offset != held.size()) {
      // The list changed under us (or the rendezvous lost its place): start
      // over, but not for ever.
      if (++restarts > kMaxListReadRestarts)
        return tl::unexpected(list_unavailable("the rendezvous list kept changing"));
      held.clear();
      known = false;
      continue;
    }
    known = true;
    known_version = chunk->list_version;
    known_total = chunk->total_length;
    held.insert(held.end(), chunk->chunk.begin(), chunk->chunk.end());
    if (held.size() >= chunk->total_length) {
      // Cuts bytes past the announced end: with a total of 1500, two chunks of 1024 gather 2048
      // and are trimmed to 1500.
      held.resize(chunk->total_length);
      return std::optional<ListRead>(ListRead{chunk->list_version, std::move(held)});
    }
    // An empty chunk would leave the cursor where it is and repeat the same request endlessly.
    if (chunk->chunk.empty()) return tl::unexpected(list_unavailable("the rendezvous sent an empty chunk"));
  }
}

RendezvousResult<void> put_rendezvous_list(std::string_view endpoint, const ListWrite& list,
                                           const ExchangeTiming& timing) {
  // Tested before resolving, so an unusable blob fails without any network traffic.
  if (list.blob.empty() || list.blob.size() > kMaxListBlob)
    return tl::unexpected(RendezvousError{RendezvousError::Kind::BadRequest, "an account list holds 1 byte to 64 KB"});
  auto addr = resolve_rendezvous(endpoint);
  TARNELO_TRY(addr);
  auto socket = bind_rendezvous_socket(*addr);
  TARNELO_TRY(socket);
  return write_rendezvous_list(*socket, list, timing);
}

RendezvousResult<std::optional<ListRead>> get_rendezvous_list(std::string_view endpoint, const Key32& list_key,
                                                              const ExchangeTiming& timing) {
  auto addr = resolve_rendezvous(endpoint);
  TARNELO_TRY(addr);
  auto socket = bind_rendezvous_socket(*addr);
  TARNELO_TRY(socket);
  return read_rendezvous_list(*socket, list_key, timing);
}

// The single word "none" gives an empty list. Otherwise the text is split at commas, trimmed and
// stripped of blank pieces, so "a, ,b" gives a and b; order and duplicates are kept.
std::vector<std::string> parse_rendezvous_override(std::string_view value) {
  std::vector<std::string> out;
  if (base::trim_unicode(value) == "none") return out;
  while (true) {
    auto comma = value.find(',');
    auto piece = base::trim_unicode(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Nullopt means no override, for an unset variable or one that is not UTF-8. A variable that is
// set but blank gives an empty list instead, and that does override.
std::optional<std::vector<std::string>> rendezvous_override_from_env() {
  const char* value = std::getenv("TARNELO_RENDEZVOUS");
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return parse_rendezvous_override(value);
}

std::vector<std::string> rendezvous_endpoint_list(const std::optional<std::vector<std::string>>& override_list,
                                                  const std::vector<std::string>& tunnel_rendezvous) {
  // An override replaces everything, the built-in endpoint included, so an empty one leaves no
  // endpoints at all.
  if (override_list) return *override_list;
  std::vector<std::string> out = tunnel_rendezvous;
  out.emplace_back(kBuiltinRendezvousEndpoint);
  // std::unique drops only neighbouring duplicates, so the sort must come first. The tunnel's
  // original order is lost here.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarnelo::rendezvous
