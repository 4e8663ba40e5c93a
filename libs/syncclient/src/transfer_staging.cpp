#include "syncclient/transfer_staging.hpp"

#include "base/fd.hpp"
#include "contracts/ids.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarnelo::syncclient {

namespace fs = std::filesystem;
using base::Fd;
using contracts::StoreError;

namespace {

constexpr std::string_view kStaging = ".tarnelo/tmp/chunks";
// Threads removing staged copies at most, and copies per thread at least.
constexpr std::size_t kRemovalThreads = 8;
constexpr std::size_t kRemovalsPerThread = 16;

StoreError io(int errnum, std::string_view what) { return StoreError::io(base::io_error_from_errno(errnum, what)); }

int errnum_of(const StoreError& e) {
  const auto* failure = std::get_if<StoreError::Io>(&e.kind);
  return failure ? failure->error.errnum : 0;
}

// Absent, or kept out by a link that leaves the copy: nothing to read there.
bool nothing_there(const StoreError& e) {
  const int n = errnum_of(e);
  return n == ENOENT || n == ENOTDIR || n == EXDEV || n == ELOOP;
}

// Reads exactly out.size() bytes at `offset`: true when all came, false when
// the file ended first; -1 in `errnum` on failure.
bool read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out, int& errnum) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A file to read bytes from: a FIFO or a device there is absent, never
// waited on.
tl::expected<Fd, StoreError> open_file(const fs::path& root, std::string_view rel) {
  auto rootfd = vaultstore::open_copy_root(root);
  TARNELO_TRY(rootfd);
  return vaultstore::open_file_in_copy(rootfd->get(), rel);
}

tl::expected<Fd, StoreError> open_folder(const fs::path& root, std::string_view rel) {
  auto rootfd = vaultstore::open_copy_root(root);
  TARNELO_TRY(rootfd);
  return vaultstore::open_in_copy(rootfd->get(), rel, O_RDONLY | O_DIRECTORY);
}

std::string staged_name(const HashText& hash) {
  std::string name(kStaging);
  name += '/';
  name += hash.str();
  return name;
}

}  // namespace

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

StoreResult<bool> read_range_into(int fd, std::uint64_t offset, std::uint64_t size, const HashText& hash,
                                  base::Bytes& out) {
  if (size > kMaxChunkBytes) return false;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
  out.resize(static_cast<std::size_t>(size));
  int errnum = 0;
  if (!read_exact(fd, offset, out, errnum)) {
    if (errnum != 0) return tl::unexpected(io(errnum, "read"));
    return false;
  }
  return contracts::hash_hex(out) == hash;
}

StoreResult<std::optional<SharedBytes>> read_range(const fs::path& root, std::string_view rel, std::uint64_t offset,
                                                   std::uint64_t size, const HashText& hash) {
  if (size > kMaxChunkBytes) return std::optional<SharedBytes>();
  auto fd = open_file(root, rel);
  if (!fd) {
    if (nothing_there(fd.error())) return std::optional<SharedBytes>();
    return tl::unexpected(std::move(fd.error()));
  }
  auto bytes = std::make_shared<base::Bytes>();
  auto found = read_range_into(fd->get(), offset, size, hash, *bytes);
  TARNELO_TRY(found);
  if (!*found) return std::optional<SharedBytes>();
  return std::optional<SharedBytes>(std::move(bytes));
}

StoreResult<std::optional<SharedBytes>> read_staged_chunk(const fs::path& root, const HashText& hash,
                                                          const ChunkSource& source, std::uint64_t size) {
  if (const auto* local = std::get_if<LocalSource>(&source))
    return read_range(root, local->file.native(), local->offset, size, hash);

  auto fd = open_file(root, staged_name(hash));
  if (!fd) {
    if (nothing_there(fd.error())) return std::optional<SharedBytes>();
    return tl::unexpected(std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(io(errno, "stat"));
  bool good = false;
  auto bytes = std::make_shared<base::Bytes>();
  // Anything longer than a chunk cannot be one; it is not read into memory.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxChunkBytes) {
    bytes->resize(static_cast<std::size_t>(st.st_size));
    int errnum = 0;
    bool whole = read_exact(fd->get(), 0, *bytes, errnum);
    if (errnum != 0) return tl::unexpected(io(errnum, "read"));
    good = whole && contracts::hash_hex(*bytes) == hash;
  }
  if (good) return std::optional<SharedBytes>(std::move(bytes));
  remove_staged_chunks(root, {hash});
  return std::optional<SharedBytes>();
}

StagedChunkWrite::StagedChunkWrite(StagedChunkWrite&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      file_(std::exchange(other.file_, -1)),
      partial_(std::move(other.partial_)),
      final_(std::move(other.final_)) {}

StagedChunkWrite& StagedChunkWrite::operator=(StagedChunkWrite&& other) noexcept {
  StagedChunkWrite taken(std::move(other));
  std::swap(dir_, taken.dir_);
  std::swap(file_, taken.file_);
  std::swap(partial_, taken.partial_);
  std::swap(final_, taken.final_);
  return *this;  // what this held goes with `taken`
}

Fd StagedChunkWrite::reader() const {
  if (file_ < 0) return Fd();
  return Fd(::fcntl(file_, F_DUPFD_CLOEXEC, 0));
}

StagedChunkWrite::~StagedChunkWrite() {
  if (file_ >= 0) ::close(file_);
  if (dir_ >= 0 && !partial_.empty()) ::unlinkat(dir_, partial_.c_str(), 0);
  if (dir_ >= 0) ::close(dir_);
}

StoreResult<StagedChunkWrite> open_staged_chunk(const fs::path& root, const HashText& hash) {
  auto rootfd = vaultstore::open_copy_root(root);
  TARNELO_TRY(rootfd);
  auto staging = vaultstore::make_store_folder(rootfd->get(), kStaging);
  TARNELO_TRY(staging);
  // O_PATH does not serve the *at calls that create: the folder opened for them.
  Fd dir(::openat(staging->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return tl::unexpected(io(errno, "open"));

  StagedChunkWrite out;
  out.final_ = hash.str();
  struct stat st {};
  // Anything but a file under the name (a FIFO, say) is replaced by the
  // rename below; opening it could wait for a reader for ever.
  if (::fstatat(dir.get(), out.final_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Kept already: refresh its time so the store's sweep of day-old copies
    // spares it; the bytes are checked by whoever reads them.
    Fd fd(::openat(dir.get(), out.final_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return tl::unexpected(io(errno, "open"));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd.get(), times);
    return out;
  }

  std::string partial = out.final_ + "." + contracts::Ulid::generate().str() + ".part";
  // Read and write: reader() hands the bytes back from the file.
  Fd fd(::openat(dir.get(), partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return tl::unexpected(io(errno, "create"));
  out.dir_ = dir.release();
  out.partial_ = std::move(partial);
  out.file_ = fd.release();
  return out;
}

StoreResult<void> StagedChunkWrite::append(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io(errno, "write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

StoreResult<StagedChunkWrite> begin_staged_chunk(const fs::path& root, const HashText& hash,
                                                 std::span<const std::uint8_t> bytes) {
  auto out = open_staged_chunk(root, hash);
  if (!out || !out->writing()) return out;
  TARNELO_TRY(out->append(bytes));
  return out;
}

StoreResult<void> finish_staged_chunk(StagedChunkWrite& write) {
  if (write.file_ < 0) return {};  // an existing copy was refreshed
  // Not synced: a staged copy is checked against its hash whenever it is
  // read, so one a crash tore costs a fetch, while an fsync per chunk held a
  // download's slots for most of its time.
  const int fd = std::exchange(write.file_, -1);
  if (::close(fd) != 0) return tl::unexpected(io(errno, "close"));
  if (::renameat(write.dir_, write.partial_.c_str(), write.dir_, write.final_.c_str()) != 0)
    return tl::unexpected(io(errno, "rename"));  // the destructor removes the partial file
  write.partial_.clear();
  return {};
}

StoreResult<void> write_staged_chunk(const fs::path& root, const HashText& hash, const SharedBytes& bytes) {
  HashText got = contracts::hash_hex(*bytes);
  if (got != hash) return tl::unexpected(StoreError{StoreError::HashMismatch{hash, got}});
  auto write = begin_staged_chunk(root, hash, *bytes);
  TARNELO_TRY(write);
  return finish_staged_chunk(*write);
}

void remove_staged_chunks(const fs::path& root, const std::set<HashText>& hashes) {
  auto dir = open_folder(root, kStaging);
  if (!dir || hashes.empty()) return;
  // An unlink waits on the disk when the file system discards freed blocks
  // as it frees them (one round trip per chunk, milliseconds each on a
  // virtual disk): a large download's copies are removed by a few threads
  // side by side.
  const std::vector<const HashText*> all = [&] {
    std::vector<const HashText*> v;
    v.reserve(hashes.size());
    for (const auto& h : hashes) v.push_back(&h);
    return v;
  }();
  std::atomic<std::size_t> next{0};
  auto remove_some = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < all.size();)
      ::unlinkat(dir->get(), all[k]->str().c_str(), 0);
  };
  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min(kRemovalThreads, all.size() / kRemovalsPerThread);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(remove_some);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer do the work
    }
  }
  remove_some();
}

void return_chunk_buffers_when_freed() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace tarnelo::syncclient
