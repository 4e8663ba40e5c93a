// The vault marker `.tarnelo/vault.yaml`: which vault a folder holds. It
// comes from the server with the vault's files; the device only reads it.
//
//   id: 01HZX3K9Q2W8E7R6T5Y4V3J2N1      # a vault id, either case
//   name: Work
//   home: {serverId: 01HZ…, name: Home}
//   owner: ann@01HZ…                     # username@serverid
//
// One YAML document whose top level is a mapping; keys in any order, unknown
// keys ignored, a key given twice or missing refused (missing ones reported
// in the order id, name, home, owner; then serverId, name).
#pragma once

#include "contracts/ids.hpp"
#include "contracts/store.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tarnelo::app {

struct VaultYaml {
  struct Home {
    contracts::Ulid server_id;
    std::string name;
  };
  contracts::Ulid id;
  std::string name;
  Home home;
  contracts::UserId owner;
};

// nullopt when the folder holds no marker (nor .tarnelo, nor the folder).
// A file that cannot be read is the read failure (its errno kept; content
// that is not UTF-8 is EILSEQ); a file that does not hold a marker is a
// failure with errnum 0 and the text "vault.yaml: " and the reason.
tl::expected<std::optional<VaultYaml>, base::IoError> read_vault_yaml(const std::filesystem::path& folder);

// The name of the vault whose marker `folder` holds when that is not
// `vault`; nothing when the marker is this vault's, absent or unreadable.
std::optional<std::string> other_vault_marker(const std::filesystem::path& folder, const contracts::Ulid& vault);

}  // namespace tarnelo::app
