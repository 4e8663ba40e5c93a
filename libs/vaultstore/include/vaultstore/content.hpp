// File content as a sequence of byte pieces, read once from start to end.
//
// next() answers the next piece: a block of bytes (any length, empty
// included) or a StoreError that ends the content; nullopt is the end. The
// content's size is the sum of the pieces' lengths.
//
//   auto content = content_from_text("# Notes\n");       // one piece
//   write_store_file(registry, vault, "a.md", std::move(content), options);
//
// A stream is used by one thread at a time; the write consumes the stream it
// is given, the read hands one out that owns its open file (dropping it
// closes the file).
#pragma once

#include "base/codec.hpp"
#include <contracts/store.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnelo::vaultstore {

using base::Bytes;

using ContentPiece = tl::expected<Bytes, contracts::StoreError>;

class ContentStream {
 public:
  virtual ~ContentStream() = default;
  virtual std::optional<ContentPiece> next() = 0;
};
using ContentStreamPtr = std::unique_ptr<ContentStream>;

ContentStreamPtr content_from_bytes(Bytes bytes);
ContentStreamPtr content_from_text(std::string_view text);
ContentStreamPtr content_from_pieces(std::vector<ContentPiece> pieces);

// Reads an open file (the stream owns `fd` from here on) in pieces of at most
// 65,536 bytes: never empty, in file order; a read failure is the last piece.
ContentStreamPtr file_content_stream(int fd);

// Every piece joined; the first error piece is the answer instead.
tl::expected<Bytes, contracts::StoreError> read_to_end(ContentStream& stream);

}  // namespace tarnelo::vaultstore
