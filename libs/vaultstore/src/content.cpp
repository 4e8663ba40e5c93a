#include "vaultstore/content.hpp"

#include "disk.hpp"

#include <unistd.h>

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
  explicit FileStream(int fd) : fd_(fd) {}
  std::optional<ContentPiece> next() override {
    if (!fd_.valid()) return std::nullopt;
    Bytes buf(kPieceSize);
    while (true) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        return ContentPiece(std::move(buf));
      }
      if (n == 0) {
        fd_.reset();
        return std::nullopt;
      }
      if (errno == EINTR) continue;
      const int err = errno;
      fd_.reset();
      return ContentPiece(tl::unexpected(disk::os_error(err, "read")));
    }
  }

 private:
  disk::Fd fd_;
};

}  // namespace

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

tl::expected<Bytes, contracts::StoreError> read_to_end(ContentStream& stream) {
  Bytes out;
  while (auto piece = stream.next()) {
    if (!*piece) return tl::unexpected(piece->error());
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  return out;
}

}  // namespace tarnelo::vaultstore
