// The shared file entry and the outcome kinds of vault-store operations and of
// chunking, with their display texts.
#pragma once

#include "base/io_error.hpp"
#include "contracts/hash.hpp"
#include "base/time.hpp"
#include "contracts/vault_path.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace tarnelo::contracts {

// One file or folder as the file commands and the stores answer it.
struct Entry {
  std::string path;  // vault path text
  HashText hash;
  std::uint64_t size = 0;
  base::Timestamp mod_time{};
  bool is_dir = false;
  std::uint64_t rev = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// {path, hash, size, modTime, isDir, rev}, keys in ascending order.
nlohmann::json entry_json(const Entry& entry);
// Appends entry_json(entry)'s compact text (base::json::dump_compact's
// bytes) without building the value: for listings of many entries.
void append_entry_json(std::string& out, const Entry& entry);

struct StoreError {
  struct NotFound {};
  struct Conflict { Entry current; };
  struct Path { PathError error; };
  struct HashMismatch { HashText expected; HashText actual; };
  struct InvalidHash { std::string text; };
  struct Io { base::IoError error; };
  using Kind = std::variant<NotFound, Conflict, Path, HashMismatch, InvalidHash, Io>;
  Kind kind;

  static StoreError not_found() { return {NotFound{}}; }
  static StoreError conflict(Entry e) { return {Conflict{std::move(e)}}; }
  static StoreError path(PathError e) { return {Path{std::move(e)}}; }
  static StoreError io(std::string text, int errnum = 0) { return {Io{base::IoError{std::move(text), errnum}}}; }
  static StoreError io(base::IoError e) { return {Io{std::move(e)}}; }

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
};

// Refuses anything but 64 lower-case hex characters with StoreError::InvalidHash.
tl::expected<HashText, StoreError> parse_hash_hex(std::string_view text);

// "not found", "conflict", "invalid path: …", "hash mismatch: expected …, got …",
// "invalid hash: …", "io: …"
std::string store_error_text(const StoreError& error);

}  // namespace tarnelo::contracts
