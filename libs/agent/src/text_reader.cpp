/*
 * Reads a stored file whole into memory as UTF-8 text, within a byte limit. read_text_at also
 * returns the store entry and whether invalid bytes were replaced; read_all_stream wraps it and
 * passes on the text alone, so its callers cannot see such a replacement.
 */
#include "agent/text_reader.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

tl::expected<TextAt, TextReadError> read_text_at(vaultstore::StoreOps& files, const contracts::VaultId& vault,
                                                 std::string_view path, std::uint64_t limit) {
  auto opened = files.read_store_file(vault, path);
  if (!opened) return tl::unexpected(TextReadError(opened.error()));
  if (opened->entry.size > limit) return tl::unexpected(TextReadError(TooLargeToRead{}));
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(opened->entry.size));
  while (auto piece = opened->content->next()) {
    if (!*piece) return tl::unexpected(TextReadError(piece->error()));
    // The listed size may be stale; the bytes themselves are what counts.
    if ((*piece)->size() > limit - buffer.size()) return tl::unexpected(TextReadError(TooLargeToRead{}));
    // The check above keeps the buffer within `limit`, so its subtraction cannot wrap: with a
    // limit of 10 and 8 bytes held, a 3-byte piece is refused.
    buffer.append((*piece)->begin(), (*piece)->end());
  }
  const bool lossy = !base::is_valid_utf8(buffer);
  if (lossy) buffer = base::utf8_lossy(buffer);
  return TextAt{std::move(buffer), std::move(opened->entry), lossy};
}

tl::expected<std::string, TextReadError> read_all_stream(vaultstore::StoreOps& files, const contracts::VaultId& vault,
                                                         std::string_view path, std::uint64_t limit) {
  auto read = read_text_at(files, vault, path, limit);
  TARNELO_TRY(read);
  return std::move(read->text);
}

}  // namespace tarnelo::agent
