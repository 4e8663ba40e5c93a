// `vaults.json`: the device's list of the vaults it knows, one VaultRecord
// each, in file order. Read at start, and again under "vaults.json.lock" before
// each change, which rewrites it whole (update_vault_records).
#pragma once

#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "contracts/json_types.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

struct VaultRecord {
  contracts::Ulid id;
  std::string server;
  std::optional<std::string> local_path;
  bool paused = false;
  bool member_server = false;
  nlohmann::json summary;  // the server's last description; null when none
  static constexpr std::string_view json_name = "VaultRecord";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &VaultRecord::id),
                      json::field("server", &VaultRecord::server),
                      json::field("localPath", &VaultRecord::local_path),
                      json::field_default("paused", &VaultRecord::paused),
                      json::field_default("memberServer", &VaultRecord::member_server),
                      json::field_default("summary", &VaultRecord::summary)};
  }
  friend bool operator==(const VaultRecord&, const VaultRecord&) = default;
};

// Errors are the JSON reader's text with its position.
tl::expected<std::vector<VaultRecord>, std::string> read_vault_records(std::string_view bytes);
// What the program loads: a record that does not read is left out, and a
// field of one that does not read is left at its default (a summary too deep
// to read becomes null, the copy's folder is kept), each named in `dropped`.
// Only a file that is not JSON, or whose top is neither an object nor an
// array, fails (with read_vault_records' text).
tl::expected<std::vector<VaultRecord>, std::string> read_vault_records_salvaging(
    std::string_view bytes, std::vector<base::json::DroppedValue>& dropped);

// The levels a summary may take in vaults.json, below the top, the list and
// its record, so the file always reads back.
inline constexpr std::size_t kSummaryLevels = base::json::kMaxLevels - 3;
// Cuts each record's summary down to kSummaryLevels (the members too deep
// go); answers what went, as "<vault id>.summary.<key>".
std::vector<base::json::DroppedValue> fit_vault_records(std::vector<VaultRecord>& records);
std::string serialize_vault_records(const std::vector<VaultRecord>& records);
// Writes the whole list through a temporary file; internal "io: …" on failure.
contracts::ShellResult<void> write_vaults_json(const std::filesystem::path& path, const std::vector<VaultRecord>& records);

}  // namespace tarnelo::app
