// download_file_chunks: plan the sources of every chunk, then stream the
// chunks in file order into the vault store's write.
#include "syncclient/transfer.hpp"

#include "blake3/blake3.hpp"
#include "contracts/chunker.hpp"
#include "base/log.hpp"
#include "contracts/vault_path.hpp"
#include "syncclient/state_files.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tarnelo::syncclient {

namespace fs = std::filesystem;

namespace {

// Read-only once built; shared by every chunk operation of one download.
struct Plan {
  std::map<HashText, std::vector<ChunkSource>> sources;
  bool keep = false;  // stage fetched chunks (files of 2 or more chunks)
};

struct Shared {
  std::shared_ptr<SyncServer> server;
  fs::path root;
  Plan plan;

  std::mutex fetched_mutex;
  std::vector<HashText> fetched;
  std::mutex error_mutex;
  std::optional<SyncError> first_error;
};

template <class T>
void log_keep_failure(const SyncResult<StoreResult<T>>& kept) {
  std::optional<std::string> failure;
  if (!kept)
    failure = sync_error_text(kept.error());
  else if (!*kept)
    failure = sync_error_text(SyncError::local_store(kept->error()));
  if (failure) log::debug("syncclient::transfer", "could not keep a fetched chunk", {{"error", *failure}});
}

// A chunk's checked bytes as the stream hands them on: in memory, or in the
// partial file of its staged copy, read back in pieces as the store takes
// them. A fetched chunk that waits for its turn in file order then holds a
// descriptor instead of up to 4 MiB.
struct ChunkBody {
  SharedBytes bytes;     // unless staged
  base::Fd staged;  // the kept copy, from offset 0
  std::uint64_t size = 0;
};

// The chunk's bytes from the first local source that holds them, else from
// the server. A fetched chunk that is to be kept is written to a partial
// staging file before it is handed on (`keeping`); the caller closes and
// names it afterwards, while the store already takes the bytes.
SyncResult<ChunkBody> fetch_chunk(Shared& shared, const ChunkRef& ref, std::stop_token stop,
                                  std::optional<StagedChunkWrite>& keeping) {
  auto listed = shared.plan.sources.find(ref.hash);
  if (listed != shared.plan.sources.end()) {
    for (const auto& source : listed->second) {
      if (stop.stop_requested()) break;
      auto read = run_chunk_task([&] { return read_staged_chunk(shared.root, ref.hash, source, ref.size); });
      // A source that fails or holds something else is passed over.
      if (read && *read && **read && (***read)->size() == ref.size)
        return ChunkBody{std::move(***read), {}, ref.size};
    }
  }

  auto gone = [&] {
    return tl::unexpected(SyncError{SyncError::Server{404, contracts::ErrorCode::NotFound,
                                                      "chunk " + ref.hash.str() + " is gone from the server"}});
  };
  auto other_bytes = [&] {
    return tl::unexpected(
        SyncError{SyncError::Server{200, std::nullopt, "chunk " + ref.hash.str() + " came back with other bytes"}});
  };
  auto count_fetched = [&] {
    std::lock_guard lock(shared.fetched_mutex);
    shared.fetched.push_back(ref.hash);
  };

  // A chunk to keep goes from the network straight into a partial staged
  // file, hashed on the way, so it is never held in memory. The partial file
  // is named as the staged copy (and its bytes reach the store) only once
  // the whole chunk hashed right; other bytes go with the partial file.
  bool counted = false;
  if (shared.plan.keep) {
    auto opened = run_chunk_task([&] { return open_staged_chunk(shared.root, ref.hash); });
    if (opened && *opened && (*opened)->writing()) {
      StagedChunkWrite write = std::move(**opened);
      platform::blake3::Hasher hasher;
      std::uint64_t received = 0;
      bool too_long = false;
      std::optional<contracts::StoreError> write_failed;
      auto streamed = shared.server->stream_chunk(
          ref.hash,
          [&](std::span<const std::uint8_t> piece) {
            if (received + piece.size() > ref.size) {
              too_long = true;
              return false;
            }
            received += piece.size();
            hasher.update(piece);
            // The operation's own thread, which waits on the network anyway.
            if (auto w = write.append(piece); !w) {
              write_failed = std::move(w.error());
              return false;
            }
            return true;
          },
          stop);
      if (too_long) return other_bytes();
      if (!write_failed) {
        TARNELO_TRY(streamed);
        if (!*streamed) return gone();
        if (received != ref.size || HashText::from_digest(hasher.finalize()) != ref.hash) return other_bytes();
        count_fetched();
        counted = true;
        ChunkBody body{nullptr, write.reader(), ref.size};
        keeping = std::move(write);
        if (body.staged.valid()) return body;
        // No descriptor to read the kept copy back with: the bytes come
        // once more, into memory.
      } else {
        log_keep_failure(SyncResult<StoreResult<void>>(tl::unexpected(std::move(*write_failed))));
      }
      // Keeping failed part-way: the chunk is fetched again into memory.
    } else if (!opened || !*opened) {
      log_keep_failure(opened);
    }
  }

  auto got = shared.server->get_chunk(ref.hash, stop);
  TARNELO_TRY(got);
  if (!*got) return gone();
  SharedBytes bytes = std::move(**got);
  if (bytes->size() != ref.size || contracts::hash_hex(*bytes) != ref.hash) return other_bytes();
  if (!counted) count_fetched();
  return ChunkBody{std::move(bytes), {}, ref.size};
}

// The file's bytes in order: one chunk operation per entry, at most
// kChunksInFlight outstanding. An operation is outstanding from its start
// until its bytes were taken and the staged copy it keeps is named, so the
// store writes a chunk while its staged copy is still being closed.
class ChunkStream final : public vaultstore::ContentStream {
 public:
  ChunkStream(std::shared_ptr<Shared> shared, std::vector<ChunkRef> chunks, std::stop_token outer)
      : shared_(std::move(shared)),
        chunks_(std::move(chunks)),
        follow_(std::move(outer), Stopper{&cancel_}) {}

  ~ChunkStream() override {
    // The store stopped taking items: what is still outstanding is dropped;
    // staged copies being named are finished first.
    cancel_.request_stop();
    waiting_.clear();  // jthreads join
    flushing_.clear();
  }

  std::optional<vaultstore::ContentPiece> next() override {
    if (reading_.valid()) return read_back();
    if (taken_ == chunks_.size()) return std::nullopt;
    std::optional<SyncResult<ChunkBody>> result;
    {
      std::unique_lock lock(mutex_);
      while (true) {
        std::erase_if(flushing_, [](const std::unique_ptr<Op>& op) { return op->finished; });
        while (waiting_.size() + flushing_.size() < kChunksInFlight && started_ < chunks_.size()) start(started_++);
        // Every slot may be taken by copies still being named: then one of
        // them has to end before the next chunk can start.
        if (!waiting_.empty() && waiting_.front()->result) {
          result = std::move(waiting_.front()->result);
          break;
        }
        cv_.wait(lock);
      }
      // Dropping the finished ones joins threads that have only to return.
      if (waiting_.front()->finished)
        waiting_.pop_front();
      else {
        flushing_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    const ChunkRef& ref = chunks_[taken_++];
    if (!*result) return fail(std::move(result->error()));
    ChunkBody body = std::move(**result);
    if (!body.staged.valid()) return vaultstore::ContentPiece(take_bytes(std::move(body.bytes)));
    reading_ = std::move(body.staged);
    read_at_ = 0;
    read_size_ = body.size;
    read_hash_ = ref.hash;
    return read_back();
  }

 private:
  // Pieces of a kept chunk read back from its staged copy: a small buffer at
  // a time, from the page cache the copy was just written to.
  static constexpr std::size_t kReadBackPiece = 256 * 1024;

  // A chunk failure as the store's item; the first one is the download's.
  vaultstore::ContentPiece fail(SyncError error) {
    std::string text = sync_error_text(error);
    {
      std::lock_guard lock(shared_->error_mutex);
      if (!shared_->first_error) shared_->first_error = std::move(error);
    }
    return vaultstore::ContentPiece(tl::unexpected(contracts::StoreError::io(std::move(text))));
  }

  vaultstore::ContentPiece read_back() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackPiece, read_size_ - read_at_));
    base::Bytes piece(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(reading_.get(), piece.data() + done, n - done, static_cast<off_t>(read_at_ + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // The copy was checked before it was written; a read that fails
        // here ends the download like a failed chunk.
        const int errnum = r < 0 ? errno : 0;
        reading_.reset();
        auto error = errnum != 0
                         ? contracts::StoreError::io(base::io_error_from_errno(errnum, "read"))
                         : contracts::StoreError::io("the staged copy of chunk " + read_hash_.str() + " ended early");
        return fail(SyncError::local_store(std::move(error)));
      }
      done += static_cast<std::size_t>(r);
    }
    read_at_ += n;
    if (read_at_ == read_size_) reading_.reset();
    return vaultstore::ContentPiece(std::move(piece));
  }

  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  struct Op {
    std::optional<SyncResult<ChunkBody>> result;  // under the stream's mutex
    bool finished = false;                          // likewise
    std::jthread thread;                            // last: joined before the rest goes
  };

  // The buffer is ours alone once the operation handed it over (the reader
  // and the fetch made it, staging wrote it before), so it moves instead of
  // being copied; a buffer still shared is copied.
  static base::Bytes take_bytes(SharedBytes bytes) {
    if (bytes.use_count() == 1) return std::move(const_cast<base::Bytes&>(*bytes));
    return *bytes;
  }

  // Called with mutex_ held.
  void start(std::size_t k) {
    auto op = std::make_unique<Op>();
    Op* raw = op.get();
    op->thread = std::jthread([this, shared = shared_, ref = chunks_[k], stop = cancel_.get_token(), raw] {
      std::optional<StagedChunkWrite> keeping;
      auto r = fetch_chunk(*shared, ref, stop, keeping);
      {
        std::lock_guard lock(mutex_);
        raw->result = std::move(r);
      }
      cv_.notify_all();
      if (keeping) log_keep_failure(run_chunk_task([&] { return finish_staged_chunk(*keeping); }));
      keeping.reset();
      {
        std::lock_guard lock(mutex_);
        raw->finished = true;
      }
      cv_.notify_all();
    });
    waiting_.push_back(std::move(op));
  }

  std::shared_ptr<Shared> shared_;
  std::vector<ChunkRef> chunks_;
  std::stop_source cancel_;
  std::stop_callback<Stopper> follow_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Op>> waiting_;    // in file order, bytes not yet taken
  std::vector<std::unique_ptr<Op>> flushing_;  // taken, still naming a staged copy
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  // The kept chunk being read back, when one is (consumer only).
  base::Fd reading_;
  std::uint64_t read_at_ = 0;
  std::uint64_t read_size_ = 0;
  HashText read_hash_;
};

}  // namespace

SyncResult<std::optional<DownloadReport>> download_file_chunks(std::shared_ptr<SyncServer> server,
                                                               vaultstore::StoreRegistry& stores,
                                                               const contracts::VaultId& vault,
                                                               const SyncState& state, std::string_view path,
                                                               vaultstore::WriteOptions options,
                                                               std::stop_token stop) {
  return download_file_chunks_to(std::move(server), stores, vault, state, path, path, std::move(options),
                                 std::move(stop));
}

SyncResult<std::optional<DownloadReport>> download_file_chunks_to(std::shared_ptr<SyncServer> server,
                                                                  vaultstore::StoreRegistry& stores,
                                                                  const contracts::VaultId& vault,
                                                                  const SyncState& state, std::string_view path,
                                                                  std::string_view target,
                                                                  vaultstore::WriteOptions options,
                                                                  std::stop_token stop) {
  return_chunk_buffers_when_freed();
  auto described = server->get_remote_file(path, stop);
  TARNELO_TRY(described);
  if (!*described) return std::optional<DownloadReport>();
  Remote remote = std::move(**described);

  auto root = stores.store_root(vault);
  if (!root) return tl::unexpected(SyncError::local_store(std::move(root.error())));

  auto recorded = chunks_of_path(state, target);
  TARNELO_TRY(recorded);

  auto shared = std::make_shared<Shared>();
  shared->server = server;
  shared->root = *root;
  Plan& plan = shared->plan;

  // The file being replaced, when sync.db does not know its chunks: its old
  // content often holds most of the new one, at other offsets.
  if (recorded->empty() && target == path) {
    auto old = run_chunk_task([&]() -> tl::expected<contracts::ChunkedFile, contracts::StoreError> {
      auto rootfd = vaultstore::open_copy_root(*root);
      TARNELO_TRY(rootfd);
      auto fd = vaultstore::open_file_in_copy(rootfd->get(), path);
      TARNELO_TRY(fd);
      return contracts::chunk_fd(fd->get());
    });
    if (old && *old) {
      std::uint64_t offset = 0;
      for (const auto& c : (*old)->chunks) {
        plan.sources[c.hash].push_back(LocalSource{fs::path(path), offset});
        offset += c.size;
      }
    }
  }

  const fs::path staging = vaultstore::staged_chunks_dir(*root);
  std::set<HashText> distinct;
  for (const auto& c : remote.chunks) {
    if (!distinct.insert(c.hash).second) continue;
    auto& list = plan.sources[c.hash];
    if (syncclient::is_regular_file(staging / c.hash.str())) list.insert(list.begin(), StagedSource{});
    auto rows = locate_chunk(state, c.hash.str());
    TARNELO_TRY(rows);
    for (const auto& row : *rows) {
      auto checked = contracts::check_vault_path(row.path);
      if (!checked) continue;
      const std::uint64_t size = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
      const std::uint64_t offset = row.offset < 0 ? 0 : static_cast<std::uint64_t>(row.offset);
      if (size != c.size) continue;
      list.push_back(LocalSource{fs::path(*checked), offset});
    }
  }
  plan.keep = remote.chunks.size() >= 2;

  options.expected_hash = remote.hash;
  auto written = stores.write_store_file(vault, target, std::make_unique<ChunkStream>(shared, remote.chunks, stop),
                                         std::move(options));
  if (!written) {
    std::lock_guard lock(shared->error_mutex);
    if (shared->first_error) return tl::unexpected(std::move(*shared->first_error));
    return tl::unexpected(SyncError::local_store(std::move(written.error())));
  }

  std::uint64_t fetched;
  {
    std::lock_guard lock(shared->fetched_mutex);
    fetched = shared->fetched.size();
  }
  if (plan.keep) (void)run_chunk_task([&] { remove_staged_chunks(*root, distinct); });
  return std::optional<DownloadReport>(DownloadReport{std::move(remote), fetched});
}

}  // namespace tarnelo::syncclient
