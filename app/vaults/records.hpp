// A vault record as the UI lists it, and what this device may do in the vault
// (its VaultAccess), both read from the summary the vault's server gave.
//
// List entry: the summary when it is an object (else a default describing a
// detached view-only replica), with five members set over it:
//
//   role              "view" if role is "view"; "owner" if role is "owner" or
//                     via is "owner"; else "edit"
//   server            the record's server URL
//   mode              "copy" with a localPath, else "remote"
//   localPath         only when the record has one
//   readablePrefixes  [""]
//
// Access: role ∈ view|edit|owner, via ∈ owner|member|peer and home.serverId a
// ULID must all read, else no access record is made (an earlier one stays).
// allowMyServer/allowDevice come from the vault's vaultPrefs entry (false/true
// without one) and are both true for an owner.
//
// Pure functions but for the access map writes (under its own lock).
#pragma once

#include "app/state/app_state.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tarnelo::app {

nlohmann::json vault_list_entry_json(const VaultRecord& record);

// The role, via and home server read from a summary; nullopt when any is
// missing or malformed.
struct SummaryRole {
  VaultRole role;
  VaultVia via;
  Ulid home;
};
std::optional<SummaryRole> vault_role_from_json(const nlohmann::json& summary);

// Inserts or replaces the vault's access record; a failed lock drops it.
void put_access_record(Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault, VaultAccess record);
// Builds and stores the vault's access record from its summary and the
// settings; a summary that does not read leaves the map as it is.
void register_copy_entry(AppState& state, const VaultRecord& record);

// Which server may change a vault's record. A vault id is no secret: any
// server may name one, and the record decides who holds the vault:
//   - the server the record names (trailing '/' aside), when the device has
//     an account there, and no other one;
//   - a record naming no account of the device's: the account whose server
//     id is the record's home.serverId (the same server at a new address),
//     or, when there is no local copy to hand over, any server listing it.
// Only the server the record names wipes its copy.
bool names_server(const VaultRecord& record, std::string_view server_url);
bool may_change_record(const VaultRecord& record, const ServerRecord& server, const std::vector<ServerRecord>& accounts);

// not_found "vault vanished" for a record that went while a command worked.
ShellResult<VaultRecord> record_or_vanished(std::optional<VaultRecord> record);

}  // namespace tarnelo::app
