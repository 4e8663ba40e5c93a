// Content-defined chunking: how file bytes are cut into the chunks that sync
// moves and stores, with the BLAKE3 hash of every chunk and of the whole file.
//
// Every device must cut the same bytes at the same places, so the constants
// and the gear table below are fixed for all time.
//
// The cut rule (chunk_boundaries), from the start of a chunk:
//
//   offset 0          256 KiB               1 MiB                      4 MiB
//   |-- no cut --------|-- cut if h < 2^10 ---|-- cut if h < 2^14 --------|
//                      ^ h = 0 here           ^ h carries on              ^ cut at
//                        h = (h << 1) + gear[byte]    (mod 2^32)            the latest
//
//   The byte whose step brings h under the threshold is the chunk's last byte;
//   the next chunk starts right after it with h = 0 again. At the end of the
//   input whatever is left is the last chunk (possibly under 256 KiB).
//
//   For example a file of 4 MiB + 1 byte of one repeated value cuts into
//   4,194,304 + 1 bytes when h never falls under the thresholds.
//
// Because the rule looks only at a chunk's own bytes up to its cut, the chunk
// list does not depend on how the bytes are split into update() calls.
//
// Threads: a Chunker is used by one thread at a time. For long inputs it
// hashes on worker threads of its own (started on demand, joined by finish()
// or the destructor); its buffers stay at 1 MiB however long the input.
// chunk_file reads a long file on up to four threads at once, with 8 MiB of
// buffers, each byte once.
// Errors: update() and finish() cannot fail; chunk_file() fails with
// StoreError::Io when the file cannot be opened or read.
#pragma once

#include "contracts/hash.hpp"
#include "base/json.hpp"
#include "contracts/json_types.hpp"
#include "contracts/store.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnelo::contracts {

inline constexpr std::size_t kMinChunkSize = 262144;      // 256 KiB: no cut before
inline constexpr std::size_t kNormalChunkSize = 1048576;  // 1 MiB: strict below, loose from here
inline constexpr std::size_t kMaxChunkSize = 4194304;     // 4 MiB: cut here at the latest
inline constexpr std::uint32_t kStrictThreshold = 1024;   // 2^10
inline constexpr std::uint32_t kLooseThreshold = 16384;   // 2^14
inline constexpr std::size_t kFileReadBlock = 262144;     // chunk_file reads a short file this much at a time

// One value per byte value; see chunker.cpp for how they were made.
extern const std::array<std::uint32_t, 256> kGearTable;

// One chunk of a file; on the wire {"hash": "<64 hex>", "size": n}.
struct ChunkRef {
  HashText hash;
  std::uint64_t size = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;

  static constexpr std::string_view json_name = "ChunkRef";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("hash", &ChunkRef::hash), base::json::field("size", &ChunkRef::size)};
  }
};

// {"hash": …, "size": …}
nlohmann::json chunk_ref_json(const ChunkRef& chunk);

// The chunks of one file: `size` is the sum of the chunk sizes, `hash` the
// hash of all the bytes. An empty file has no chunks.
struct ChunkedFile {
  HashText hash;
  std::vector<ChunkRef> chunks;
  std::uint64_t size = 0;

  friend bool operator==(const ChunkedFile&, const ChunkedFile&) = default;
};

// The length of the chunk that starts at bytes[0], when `bytes` is all that is
// left of the input or holds at least kMaxChunkSize bytes. 0 for no bytes.
std::size_t chunk_boundaries(std::span<const std::uint8_t> bytes);

// One chunking run, fed in pieces of any size.
//
//   Chunker c;
//   while (…) c.update(piece);      // e.g. while writing the file
//   ChunkedFile f = c.finish();     // c is then ready for a new run
class Chunker {
 public:
  Chunker();
  ~Chunker();
  Chunker(Chunker&&) noexcept;
  Chunker& operator=(Chunker&&) noexcept;
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // Feeds the next bytes of the file. The bytes are not kept after return.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()));
  }
  // Cuts what is left and answers the whole run; the Chunker starts anew.
  ChunkedFile finish();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Chunks bytes held in memory.
ChunkedFile chunk_ref_list(std::span<const std::uint8_t> bytes);
ChunkedFile chunk_ref_list(std::string_view bytes);

// Chunks a file; never holds it whole.
// StoreError::Io with the system's text when it cannot be opened or read; no
// partial result.
tl::expected<ChunkedFile, StoreError> chunk_file(const std::filesystem::path& path);
// The same from an open descriptor, read from its current offset to its end;
// the caller keeps and closes it. A large file is shared out over a few
// workers started for the call, unless `on` is ThisThread (work nobody
// waits for, which is to start no thread); the chunks are the same.
enum class ChunkOn { Workers, ThisThread };
tl::expected<ChunkedFile, StoreError> chunk_fd(int fd, ChunkOn on = ChunkOn::Workers);

}  // namespace tarnelo::contracts
