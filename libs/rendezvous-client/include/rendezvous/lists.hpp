// Account lists at a rendezvous: the chunked write and read conversations on
// one connected socket, and the list of endpoints to talk to.
//
// A list blob (1 byte to 64 KB) travels in pieces of at most 1024 bytes:
//
//   writer                                  rendezvous
//   ListPut offset 0     chunk [0, 1024)    →
//                                           ← ListChunk version v0, offset 1024
//   ListPut offset 1024  chunk [1024, 2048) →
//                                           ← ListChunk version v0, offset 2048
//   ListPut offset 2048  chunk [2048, 2500) →
//                                           ← ListChunk version v   (kept: done)
//
// An acknowledgement whose version is the writer's or higher ends the write
// well at any point. Otherwise its offset is the position wanted next, and it
// must lie strictly after the piece just sent and before the end, or the
// write fails: a rendezvous cannot hold a writer in a loop.
//
// The reader asks ListGet from the number of bytes held. A (version, total)
// that changes mid-read, or a chunk at another offset, restarts it from 0, at
// most kMaxListReadRestarts times; a total above 64 KB is refused.
//
// Blocking, like every exchange (see exchange.hpp). Errors are
// RendezvousError values; all failures here are Unavailable unless noted.
#pragma once

#include "rendezvous/exchange.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::rendezvous {

inline constexpr std::size_t kMaxListBlob = 65'536;
inline constexpr int kMaxListReadRestarts = 4;

// The rendezvous every device knows without settings; only its port is fixed.
inline constexpr std::string_view kBuiltinRendezvousEndpoint = "rendezvous.tarnelo.net:51821";

struct ListWrite {
  Key32 list_key{};               // Ed25519 public key naming the list
  std::uint64_t list_version = 0;
  Bytes blob;                     // the sealed list, 1 byte to 64 KB
  Signature signature{};          // over account_list_message(list_key, list_version, blob)
};

// Pieces a write may send before it gives up: twice what the blob needs, plus
// slack for a rendezvous that asks for shorter pieces.
std::size_t max_list_pieces(std::size_t blob_size);

// Writes the list through `socket`. Errors:
//   bad_request "an account list holds 1 byte to 64 KB"
//   "the rendezvous refused the list"   (an ErrorReply)
//   "the rendezvous did not keep the list" (asks for an offset at or past the
//       end, or not after the piece just sent, or for too many pieces)
//   and those of rendezvous_exchange.
RendezvousResult<void> write_rendezvous_list(const RendezvousSocket& socket, const ListWrite& list,
                                             const ExchangeTiming& timing = {});

struct ListRead {
  std::uint64_t list_version = 0;
  Bytes blob;
  friend bool operator==(const ListRead&, const ListRead&) = default;
};

// Reads the list named by `list_key`; nullopt when the rendezvous keeps none
// (a chunk with version 0 and total 0). Errors:
//   "the rendezvous refused the read"   (an ErrorReply)
//   "the rendezvous sent an empty chunk"
//   "the rendezvous announced a list above 64 KB"
//   "the rendezvous list kept changing" (more than kMaxListReadRestarts restarts)
//   and those of rendezvous_exchange.
RendezvousResult<std::optional<ListRead>> read_rendezvous_list(const RendezvousSocket& socket, const Key32& list_key,
                                                               const ExchangeTiming& timing = {});

// resolve_rendezvous + bind_rendezvous_socket + the conversation, for one
// endpoint text. The socket is closed when the call returns.
RendezvousResult<void> put_rendezvous_list(std::string_view endpoint, const ListWrite& list,
                                           const ExchangeTiming& timing = {});
RendezvousResult<std::optional<ListRead>> get_rendezvous_list(std::string_view endpoint, const Key32& list_key,
                                                              const ExchangeTiming& timing = {});

// The override from the value of TARNELO_RENDEZVOUS: "none" (trimmed) gives
// an empty list; otherwise the ','-separated pieces, trimmed, empty ones
// dropped, in their order, duplicates kept.
std::vector<std::string> parse_rendezvous_override(std::string_view value);
// Reads TARNELO_RENDEZVOUS; nullopt when it is unset or not valid UTF-8.
std::optional<std::vector<std::string>> rendezvous_override_from_env();

// The endpoints to talk to: the override unchanged when there is one; else
// the tunnel records' rendezvous texts plus the built-in endpoint, sorted
// byte-wise without repeats.
std::vector<std::string> rendezvous_endpoint_list(const std::optional<std::vector<std::string>>& override_list,
                                                  const std::vector<std::string>& tunnel_rendezvous);

}  // namespace tarnelo::rendezvous
