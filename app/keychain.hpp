// The secret store: seeds, tokens and keys live here and nowhere else.
//
// One store per process, chosen by TARNELO_KEYCHAIN: unset or anything else →
// the desktop's Secret Service ("tarnelo" items); "memory" → a map for the
// life of the process; "file:<path>" → a JSON file rewritten after each change.
// Entries are named texts; reading an absent entry is not an error.
// Whether the desktop store can be reached is found at its first use and kept
// for the process: without a session bus every entry fails with a reason that
// names TARNELO_KEYCHAIN.
//
// Thread-safe. Calls may block (D-Bus, disk): run them on the blocking pool.
#pragma once

#include "contracts/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app {

using contracts::ShellResult;

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual ShellResult<std::optional<std::string>> get(std::string_view name) = 0;
  virtual ShellResult<void> set(std::string_view name, std::string_view value) = 0;
  // Removing an absent entry is not an error.
  virtual ShellResult<void> remove(std::string_view name) = 0;
  // True when calls wait on another process (D-Bus) and belong on the
  // blocking pool; memory and file stores answer inline.
  virtual bool blocking() const { return false; }
};

std::shared_ptr<Keychain> make_memory_keychain();

// The store selected by TARNELO_KEYCHAIN.
ShellResult<std::shared_ptr<Keychain>> init_keychain();

// The store's operations run on the blocking pool.
ShellResult<std::optional<std::string>> keychain_get(const std::shared_ptr<Keychain>& k, std::string_view name);
ShellResult<void> keychain_set(const std::shared_ptr<Keychain>& k, std::string_view name, std::string_view value);
ShellResult<void> keychain_delete(const std::shared_ptr<Keychain>& k, std::string_view name);

// A data folder's view of the store. Every data folder of a user shares the
// one desktop store, and so its "main-seed": a second folder would take up
// the identity the first one uses. A folder that chose an identity of its
// own holds the mark "keychain-folder" (an id of 32 lower-case hex digits):
// its entries are kept as "folder:{id}/{name}", which no lookup or delete of
// another folder ever names. A folder without the mark reads and writes the
// entries by their plain names, as it always has.
//
//   <data>/keychain-folder = "3f2a…"      main-seed → folder:3f2a…/main-seed
//   no mark                               main-seed → main-seed
//
// A damaged mark is an error at start: falling back to the plain names would
// put this folder on another folder's identity.
ShellResult<std::shared_ptr<Keychain>> folder_keychain(const std::filesystem::path& data_dir,
                                                       std::shared_ptr<Keychain> store);
// Whether `k` (from folder_keychain) keeps this folder's entries apart.
bool keeps_folder_entries(const Keychain& k);
// From now on this folder's entries are its own: the mark is written (whole,
// through a rename) and every later call names the folder's entries. Entries
// stored under the plain names stay untouched for the folders using them.
ShellResult<void> keep_folder_entries(Keychain& k, const std::filesystem::path& data_dir);

}  // namespace tarnelo::app
