#include "syncclient/transfer_staging.hpp"

#include "contracts/atomic_file.hpp"
#include "contracts/ids.hpp"
#include "vaultstore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnelo::syncclient {

namespace fs = std::filesystem;
using contracts::StoreError;

namespace {

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

StoreError io(int errnum, std::string_view what) { return StoreError::io(contracts::io_error_from_errno(errnum, what)); }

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

}  // namespace

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

StoreResult<bool> read_range_into(const fs::path& file, std::uint64_t offset, std::uint64_t size, const HashText& hash,
                                  contracts::Bytes& out) {
  if (size > kMaxChunkBytes) return false;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return tl::unexpected(io(errno, "open"));
  }
  out.resize(static_cast<std::size_t>(size));
  int errnum = 0;
  if (!read_exact(fd.get(), offset, out, errnum)) {
    if (errnum != 0) return tl::unexpected(io(errnum, "read"));
    return false;
  }
  return contracts::hash_hex(out) == hash;
}

StoreResult<std::optional<SharedBytes>> read_range(const fs::path& file, std::uint64_t offset, std::uint64_t size,
                                                   const HashText& hash) {
  auto bytes = std::make_shared<contracts::Bytes>();
  auto found = read_range_into(file, offset, size, hash, *bytes);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::optional<SharedBytes>();
  return std::optional<SharedBytes>(std::move(bytes));
}

StoreResult<std::optional<SharedBytes>> read_staged_chunk(const fs::path& root, const HashText& hash,
                                                          const ChunkSource& source, std::uint64_t size) {
  if (const auto* local = std::get_if<LocalSource>(&source)) return read_range(local->file, local->offset, size, hash);

  const fs::path file = vaultstore::staged_chunks_dir(root) / hash.str();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<SharedBytes>();
    return tl::unexpected(io(errno, "open"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(io(errno, "stat"));
  bool good = false;
  auto bytes = std::make_shared<contracts::Bytes>();
  // Anything longer than a chunk cannot be one; it is not read into memory.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxChunkBytes) {
    bytes->resize(static_cast<std::size_t>(st.st_size));
    int errnum = 0;
    bool whole = read_exact(fd.get(), 0, *bytes, errnum);
    if (errnum != 0) return tl::unexpected(io(errnum, "read"));
    good = whole && contracts::hash_hex(*bytes) == hash;
  }
  if (good) return std::optional<SharedBytes>(std::move(bytes));
  std::error_code ec;
  fs::remove(file, ec);
  return std::optional<SharedBytes>();
}

StoreResult<void> write_staged_chunk(const fs::path& root, const HashText& hash, const SharedBytes& bytes) {
  HashText got = contracts::hash_hex(*bytes);
  if (got != hash) return tl::unexpected(StoreError{StoreError::HashMismatch{hash, got}});

  const fs::path staging = vaultstore::staged_chunks_dir(root);
  if (auto made = contracts::create_folders(staging, 0777); !made) return tl::unexpected(StoreError::io(made.error()));

  const fs::path final_path = staging / hash.str();
  struct stat st {};
  if (::lstat(final_path.c_str(), &st) == 0) {
    // Kept already: refresh its time so the store's sweep of day-old copies
    // spares it; the bytes are checked by whoever reads them.
    Fd fd(::open(final_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(io(errno, "open"));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd.get(), times);
    return {};
  }

  const fs::path partial = staging / (hash.str() + "." + contracts::Ulid::generate().str() + ".part");
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tl::unexpected(io(errno, "create"));
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io(errno, "write"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return tl::unexpected(io(errno, "fsync"));
  if (::close(fd.release()) != 0) return tl::unexpected(io(errno, "close"));
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    int errnum = errno;
    ::unlink(partial.c_str());
    return tl::unexpected(io(errnum, "rename"));
  }
  return {};
}

void remove_staged_chunks(const fs::path& staging, const std::set<HashText>& hashes) {
  for (const auto& h : hashes) {
    std::error_code ec;
    fs::remove(staging / h.str(), ec);
  }
}

}  // namespace tarnelo::syncclient
