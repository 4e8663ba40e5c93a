// upload_file: chunk, ask, send the missing chunks four at a time, commit.
#include "syncclient/transfer.hpp"

#include "contracts/chunker.hpp"
#include "base/log.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <fcntl.h>

#include <cerrno>
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tarnelo::syncclient {

namespace fs = std::filesystem;

namespace {

struct SendJob {
  HashText hash;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Place {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

bool is_forbidden(const SyncError& e) {
  const auto* server = e.as<SyncError::Server>();
  return server && server->status == 403;
}

SyncError changed_while_pushed(std::string_view path) {
  return SyncError::local_store(contracts::StoreError::io(
      std::string(path) + " changed while it was being pushed; it goes again next cycle"));
}

// One job: read the chunk again from the file, check it, send it. `buffer`
// is the worker's own: once the send is over nobody else holds it, so the
// next job reads into the same memory.
SyncResult<void> send_one(SyncServer& server, const fs::path& root, std::string_view path, const SendJob& job,
                          std::shared_ptr<base::Bytes>& buffer, std::stop_token stop) {
  if (!buffer || buffer.use_count() != 1) buffer = std::make_shared<base::Bytes>();
  // Opened again by its path: a file replaced or removed since the chunking
  // is no longer the file that was chunked.
  auto read = run_chunk_task([&]() -> StoreResult<bool> {
    auto rootfd = vaultstore::open_copy_root(root);
    TARNELO_TRY(rootfd);
    auto fd = vaultstore::open_file_in_copy(rootfd->get(), path);
    if (!fd) {
      const auto* failure = std::get_if<contracts::StoreError::Io>(&fd.error().kind);
      if (failure && (failure->error.errnum == ENOENT || failure->error.errnum == ENOTDIR)) return false;
      return tl::unexpected(std::move(fd.error()));
    }
    return read_range_into(fd->get(), job.offset, job.size, job.hash, *buffer);
  });
  TARNELO_TRY(read);
  if (!*read) return tl::unexpected(SyncError::local_store(std::move(read->error())));
  if (!**read) return tl::unexpected(changed_while_pushed(path));
  return server.put_chunk(job.hash, buffer, std::move(stop));
}

// Runs the jobs in list order with at most kChunksInFlight at once. The first
// failure stops the others (their requests are cancelled) and is the answer.
SyncResult<void> send_jobs(SyncServer& server, const fs::path& root, std::string_view path,
                           const std::vector<SendJob>& jobs, std::stop_token outer) {
  if (jobs.empty()) return {};
  std::stop_source cancel;
  std::stop_callback follow(outer, [&] { cancel.request_stop(); });
  std::mutex mutex;
  std::size_t next = 0;
  std::size_t done = 0;
  std::optional<SyncError> failure;

  auto worker = [&] {
    std::shared_ptr<base::Bytes> buffer;
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(mutex);
        if (failure || cancel.stop_requested() || next >= jobs.size()) return;
        k = next++;
      }
      auto sent = send_one(server, root, path, jobs[k], buffer, cancel.get_token());
      std::lock_guard lock(mutex);
      if (!sent) {
        if (!failure) failure = std::move(sent.error());
        cancel.request_stop();
        return;
      }
      ++done;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < std::min(kChunksInFlight, jobs.size()); ++i) workers.emplace_back(worker);
  }  // joined here: nothing of an abandoned send outlives the call
  if (failure) return tl::unexpected(std::move(*failure));
  if (done < jobs.size()) return tl::unexpected(SyncError::offline("the request was cancelled"));
  return {};
}

// What tells one version of a file from the next: a save in place changes
// its size or times, a save renamed over it its inode.
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime{}, ctime{};
  friend bool operator==(const Version& a, const Version& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

std::optional<Version> version_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The version now at the path (nothing when no file is there).
SyncResult<std::optional<Version>> version_at(const fs::path& root, std::string_view path) {
  auto looked = run_chunk_task([&]() -> StoreResult<std::optional<Version>> {
    auto rootfd = vaultstore::open_copy_root(root);
    TARNELO_TRY(rootfd);
    auto fd = vaultstore::open_file_in_copy(rootfd->get(), path);
    if (!fd) return std::optional<Version>();
    return version_of(fd->get());
  });
  TARNELO_TRY(looked);
  if (!*looked) return tl::unexpected(SyncError::local_store(std::move(looked->error())));
  return **looked;
}

}  // namespace

SyncResult<UploadReport> upload_file(SyncServer& server, const fs::path& root, std::string_view path,
                                     std::uint64_t parent_rev, std::stop_token stop) {
  return_chunk_buffers_when_freed();
  auto too_large = [&] { return SyncError::refused(std::string(path) + " is over the 2 GiB limit per file"); };
  // Opened through the store's resolver: a name stored decomposed is found
  // by its vault path, and no link leads out of the copy.
  auto opened = run_chunk_task([&]() -> tl::expected<base::Fd, contracts::StoreError> {
    auto rootfd = vaultstore::open_copy_root(root);
    TARNELO_TRY(rootfd);
    return vaultstore::open_file_in_copy(rootfd->get(), path);
  });
  TARNELO_TRY(opened);
  if (!*opened) return tl::unexpected(SyncError::local_store(std::move(opened->error())));
  const base::Fd fd = std::move(**opened);
  // A file already over the limit is refused before it is read through; the
  // check after chunking still holds for one that grew meanwhile.
  const std::optional<Version> before = version_of(fd.get());
  if (before && static_cast<std::uint64_t>(before->size) > kMaxUploadBytes) return tl::unexpected(too_large());
  auto chunked = run_chunk_task([&] { return contracts::chunk_fd(fd.get()); });
  TARNELO_TRY(chunked);
  if (!*chunked) return tl::unexpected(SyncError::local_store(std::move(chunked->error())));
  contracts::ChunkedFile file = std::move(**chunked);
  // Only the chunks the server lacks are read again: a save during the
  // chunking would have the commit name a mix of two versions that never
  // stood on disk (the old start with the new end, a prefix of a file cut
  // and rewritten). The file must be the same before and after.
  auto unchanged = [&]() { return before && version_of(fd.get()) == before; };
  if (!unchanged() || static_cast<std::uint64_t>(before->size) != file.size)
    return tl::unexpected(changed_while_pushed(path));

  if (file.size > kMaxUploadBytes) return tl::unexpected(too_large());

  // Each distinct chunk once, at its first occurrence.
  std::vector<HashText> request;
  std::unordered_map<HashText, Place> places;
  std::uint64_t offset = 0;
  for (const auto& c : file.chunks) {
    if (places.emplace(c.hash, Place{offset, c.size}).second) request.push_back(c.hash);
    offset += c.size;
  }

  auto report = [&](CommitOutcome outcome, std::uint64_t sent) {
    return UploadReport{std::move(outcome), file.hash, file.chunks, file.size, sent};
  };

  std::vector<HashText> missing;
  if (!request.empty()) {
    auto asked = server.find_missing_chunks(request, stop);
    if (!asked) {
      if (is_forbidden(asked.error())) return report(CommitOutcome{CommitOutcome::Forbidden{}}, 0);
      return tl::unexpected(std::move(asked.error()));
    }
    missing = std::move(*asked);
  }

  std::uint64_t sent = 0;
  for (int attempt = 1;; ++attempt) {
    std::vector<SendJob> jobs;
    for (const auto& h : missing) {
      auto it = places.find(h);
      if (it != places.end()) jobs.push_back(SendJob{h, it->second.offset, it->second.size});
    }
    if (auto r = send_jobs(server, root, path, jobs, stop); !r) {
      if (is_forbidden(r.error())) return report(CommitOutcome{CommitOutcome::Forbidden{}}, sent);
      return tl::unexpected(std::move(r.error()));
    }
    sent += jobs.size();
    // Still the version chunked, and still the file at its path, right
    // before the commit names it.
    if (!unchanged()) return tl::unexpected(changed_while_pushed(path));
    auto now = version_at(root, path);
    TARNELO_TRY(now);
    if (*now != before) return tl::unexpected(changed_while_pushed(path));

    auto commit = server.put_remote_file(path, parent_rev, file.hash, file.chunks, stop);
    TARNELO_TRY(commit);
    const auto* lacking = commit->as<CommitOutcome::MissingChunks>();
    if (lacking && attempt < kCommitAttempts) {
      log::debug("syncclient::transfer", "the server lost staged chunks; sending them again",
                 {{"path", std::string(path)}, {"missing", lacking->hashes.size()}});
      missing = lacking->hashes;
      continue;
    }
    return report(std::move(*commit), sent);
  }
}

}  // namespace tarnelo::syncclient
