/*
 * Turns bytes in memory, prepared pieces or an open descriptor into a ContentStream, which hands
 * out its content piece by piece until next() answers nullopt. A piece is either bytes or an
 * error, so a failure in mid-stream reaches the consumer in order, as read_to_end shows. Streams
 * are read once: pieces are moved out and the descriptor's offset advances.
 */
#include "vaultstore/content.hpp"

#include "disk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace tarnelo::vaultstore {

namespace {

constexpr std::size_t kPieceSize = 65536;

class PiecesStream final : public ContentStream {
 public:
  explicit PiecesStream(std::vector<ContentPiece> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  std::optional<ContentPiece> next() override {
    if (pieces_.empty()) return std::nullopt;
    ContentPiece p = std::move(pieces_.front());
    pieces_.pop_front();
    return p;
  }

 private:
  std::deque<ContentPiece> pieces_;
};

class FileStream final : public ContentStream {
 public:
  // Counts from the descriptor's current offset, not from the start of the file. Where no size can
  // be told (not a regular file, or an offset past the end), left_ stays kUnknown.
  explicit FileStream(int fd) : fd_(fd) {
    struct stat st{};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (at >= 0 && st.st_size >= at) left_ = static_cast<std::uint64_t>(st.st_size - at);
  }
  std::optional<ContentPiece> next() override {
    if (!fd_.valid()) return std::nullopt;
    // Pieces as large as what is left of the file as it was opened: a small
    // file's one piece does not zero a whole piece's buffer, nor does the
    // read that finds its end, which goes to a small buffer of its own.
    if (left_ == 0) {
      std::uint8_t probe[512];
      const ssize_t n = read_some(probe, sizeof probe);
      if (n <= 0) return end_or_failure(n);
      left_ = kUnknown;  // the file grew
      return ContentPiece(Bytes(probe, probe + n));
    }
    // From offset 0, a file of 100000 bytes gives 65536, then 34464 if no read falls short; the
    // probe above then finds the end.
    Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceSize)));
    const ssize_t n = read_some(buf.data(), buf.size());
    if (n <= 0) return end_or_failure(n);
    buf.resize(static_cast<std::size_t>(n));
    if (left_ != kUnknown) left_ -= std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(n));
    return ContentPiece(std::move(buf));
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  // Answers the negated errno on failure, so the caller need not read errno after other calls; an
  // interrupted read is repeated.
  ssize_t read_some(std::uint8_t* into, std::size_t size) {
    while (true) {
      const ssize_t n = ::read(fd_.get(), into, size);
      if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
    }
  }
  // Dropping the descriptor makes the end final: an error is handed out once, and the next call
  // answers nullopt.
  std::optional<ContentPiece> end_or_failure(ssize_t n) {
    fd_.reset();
    if (n == 0) return std::nullopt;
    return ContentPiece(tl::unexpected(disk::os_error(static_cast<int>(-n), "read")));
  }

  disk::Fd fd_;
  std::uint64_t left_ = kUnknown;  // unknown: whole pieces until the end
};

}  // namespace

// Empty input still gives one piece, of zero bytes, before the end.
ContentStreamPtr content_from_bytes(Bytes bytes) {
  std::vector<ContentPiece> pieces;
  pieces.emplace_back(std::move(bytes));
  return std::make_unique<PiecesStream>(std::move(pieces));
}

ContentStreamPtr content_from_text(std::string_view text) {
  return content_from_bytes(Bytes(text.begin(), text.end()));
}

ContentStreamPtr content_from_pieces(std::vector<ContentPiece> pieces) {
  return std::make_unique<PiecesStream>(std::move(pieces));
}

ContentStreamPtr file_content_stream(int fd) { return std::make_unique<FileStream>(fd); }

// The first error piece ends the read, and the bytes gathered before it are dropped.
tl::expected<Bytes, contracts::StoreError> read_to_end(ContentStream& stream) {
  Bytes out;
  while (auto piece = stream.next()) {
    if (!*piece) return tl::unexpected(piece->error());
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  return out;
}

}  // namespace tarnelo::vaultstore
