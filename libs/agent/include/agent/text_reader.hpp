// Reading one vault file whole, as text.
//
// The bytes are gathered chunk by chunk and decoded once at the end, so a
// character split between two chunks comes back whole; each ill-formed
// subpart becomes one U+FFFD (base::utf8_lossy), a byte order mark
// stays. A read stops at 64 MiB — the listed size first, then while the
// chunks arrive — so a model naming a huge attachment cannot exhaust memory.
//
// Blocks the calling thread; keeps nothing between calls.
#pragma once

#include <contracts/ids.hpp>
#include <contracts/store.hpp>
#include <vaultstore/store.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::agent {

inline constexpr std::uint64_t kMaxTextRead = 64ull << 20;

struct TooLargeToRead {
  friend bool operator==(const TooLargeToRead&, const TooLargeToRead&) = default;
};
// The store's error unchanged, or the size limit.
using TextReadError = std::variant<contracts::StoreError, TooLargeToRead>;

// The text with the entry the store read it at (its revision and hash).
struct TextAt {
  std::string text;
  contracts::Entry entry;
  // The bytes were not UTF-8 and `text` holds replacement characters: fine to
  // show, never to write back.
  bool lossy = false;
};
tl::expected<TextAt, TextReadError> read_text_at(vaultstore::StoreOps& files, const contracts::VaultId& vault,
                                                 std::string_view path, std::uint64_t limit = kMaxTextRead);
tl::expected<std::string, TextReadError> read_all_stream(vaultstore::StoreOps& files, const contracts::VaultId& vault,
                                                         std::string_view path, std::uint64_t limit = kMaxTextRead);

}  // namespace tarnelo::agent
