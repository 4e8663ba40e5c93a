#include "agent/text_reader.hpp"

#include <contracts/unicode.hpp>

namespace tarnelo::agent {

tl::expected<std::string, TextReadError> read_all_stream(vaultstore::StoreOps& files, const contracts::VaultId& vault,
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
    buffer.append((*piece)->begin(), (*piece)->end());
  }
  if (contracts::is_valid_utf8(buffer)) return buffer;
  return contracts::utf8_lossy(buffer);
}

}  // namespace tarnelo::agent
