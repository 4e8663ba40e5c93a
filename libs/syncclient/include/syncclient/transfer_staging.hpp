// Where a download finds chunk bytes on the device, and the copy's chunk
// staging area that keeps fetched chunks across an interrupted download.
//
// Staging area: <root>/.tarnelo/tmp/chunks, holding only
//   <hash>                  a staged copy: exactly the chunk's bytes
//   <hash>.<ulid>.part      a partial file while (or after a failed) write
// A staged copy comes into being only by renaming a written partial file, so
// a running reader sees no file or the whole chunk; its name is its identity,
// shared by every download that needs that chunk. The partial file is not
// synced first: after a crash a staged copy may be torn, and one that does
// not hash to its name is removed by the first reading (a fetch again). The vault store sweeps
// ".part" files and copies older than a day when it opens the copy.
//
// Every read here checks the bytes against the wanted hash before handing
// them out; "none" (nullopt) means "try the next source", not a failure.
//
// The staging area is reached through the store's resolver like every file
// of the copy: a .tarnelo/tmp/chunks that is a link out of the copy is
// neither written nor read (a keep fails; a read finds nothing).
//
// Threads: the functions block (file I/O) and belong on the blocking pool;
// they share the staging area without a lock (renames are atomic).
// Errors: StoreError (Io with the system's text, HashMismatch).
#pragma once

#include "base/fd.hpp"
#include "contracts/hash.hpp"
#include "contracts/store.hpp"
#include "syncclient/http.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

namespace tarnelo::syncclient {

template <class T>
using StoreResult = tl::expected<T, contracts::StoreError>;

// One place that may hold a chunk's bytes.
struct StagedSource {
  friend bool operator==(const StagedSource&, const StagedSource&) = default;
};
struct LocalSource {
  std::filesystem::path file;  // a file of the copy, relative to its root
  std::uint64_t offset = 0;    // where the chunk would start
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};
using ChunkSource = std::variant<StagedSource, LocalSource>;

// True for an existing regular file; anything that cannot be examined is not.
bool is_regular_file(const std::filesystem::path& path);

// `size` bytes at `offset` of the copy's file `rel` (relative to `root`,
// opened through the store's resolver: never out of the copy through a link)
// when they hash to `hash`; none when the size is over kMaxChunkBytes (the
// file is not opened), the file does not exist, ends before the range or
// holds other bytes there; Io for any other failure to open, position or
// read. Never holds more than one chunk.
StoreResult<std::optional<SharedBytes>> read_range(const std::filesystem::path& root, std::string_view rel,
                                                   std::uint64_t offset, std::uint64_t size, const HashText& hash);
// The same from a file the caller holds open, into a buffer the caller keeps
// (it is resized to `size`): true when it holds the chunk, false for none.
StoreResult<bool> read_range_into(int fd, std::uint64_t offset, std::uint64_t size, const HashText& hash,
                                  base::Bytes& out);

// The bytes of `hash` from one source, or none. A staged copy is read whole
// (its length is not compared with `size`; the caller does that) and removed
// when it hashes to anything else; a local source is read_range.
StoreResult<std::optional<SharedBytes>> read_staged_chunk(const std::filesystem::path& root, const HashText& hash,
                                                          const ChunkSource& source, std::uint64_t size);

// Keeps a fetched chunk as <staging area>/<hash>: HashMismatch (nothing
// written) when the bytes hash to anything else; an existing staged copy
// only has its modification time set to now.
StoreResult<void> write_staged_chunk(const std::filesystem::path& root, const HashText& hash,
                                     const SharedBytes& bytes);

// write_staged_chunk in two steps, for a caller that checked the bytes
// itself and wants them back before the flush: begin writes them to a new
// partial file (or refreshes an existing staged copy, after which there is
// nothing to finish), finish closes that file and renames it into place.
// A write dropped unfinished removes its partial file.
class StagedChunkWrite {
 public:
  StagedChunkWrite() = default;
  StagedChunkWrite(StagedChunkWrite&& other) noexcept;
  StagedChunkWrite& operator=(StagedChunkWrite&& other) noexcept;
  StagedChunkWrite(const StagedChunkWrite&) = delete;
  StagedChunkWrite& operator=(const StagedChunkWrite&) = delete;
  ~StagedChunkWrite();

  // A descriptor of its own on the bytes just written, open for reading
  // from offset 0 (it stays valid across the close, the rename and the
  // write's end), so the caller need not keep them in memory; an invalid
  // one when begin wrote nothing (an existing copy was refreshed) or the
  // system refused a descriptor.
  base::Fd reader() const;
  // True while a partial file is open for the bytes (not after a refresh).
  bool writing() const { return file_ >= 0; }
  // Writes the next bytes to the partial file.
  StoreResult<void> append(std::span<const std::uint8_t> bytes);

 private:
  friend StoreResult<StagedChunkWrite> open_staged_chunk(const std::filesystem::path&, const HashText&);
  friend StoreResult<void> finish_staged_chunk(StagedChunkWrite&);
  int dir_ = -1;
  int file_ = -1;
  std::string partial_;
  std::string final_;
};
// begin_staged_chunk before any byte: a partial file to append() to while
// the bytes arrive, or an existing staged copy refreshed (nothing to write).
// The caller checks the bytes before it finishes the write; a write dropped
// unfinished takes its partial file with it.
StoreResult<StagedChunkWrite> open_staged_chunk(const std::filesystem::path& root, const HashText& hash);
// `bytes` must hash to `hash`; the caller has checked it.
StoreResult<StagedChunkWrite> begin_staged_chunk(const std::filesystem::path& root, const HashText& hash,
                                                 std::span<const std::uint8_t> bytes);
StoreResult<void> finish_staged_chunk(StagedChunkWrite& write);

// Removes the staged copies of these hashes from the copy at `root`;
// failures (absence included) are ignored. Many are removed by up to 8
// threads of the call side by side; it returns when all are done.
void remove_staged_chunks(const std::filesystem::path& root, const std::set<HashText>& hashes);

// Chunk buffers (up to 4 MiB each) come and go at the network's pace. The
// allocator's sliding threshold would move them from their own mappings into
// the heaps once the first is freed, where freed ones stay resident; a fixed
// threshold hands each back when it is freed. Called before any chunk
// transfer; the first call sets it for the process.
void return_chunk_buffers_when_freed();

}  // namespace tarnelo::syncclient
