/*
 * Turns the vault list into JSON text and back. Reading tries the strict reader first and picks
 * the text apart record by record only when that fails, so one bad record does not cost the
 * others. Writing goes through serialize_vault_records and replaces the file atomically.
 * Serializing does not cut deep summaries, so fit_vault_records has to run on the list before it
 * is written.
 */
#include "app/state/vaults_file.hpp"

#include "app/state/prefs.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"

namespace tarnelo::app {

namespace {
struct VaultsFile {
  std::vector<VaultRecord> vaults;
  static constexpr std::string_view json_name = "Registry";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field_default("vaults", &VaultsFile::vaults)};
  }
};
}  // namespace

tl::expected<std::vector<VaultRecord>, std::string> read_vault_records(std::string_view bytes) {
  auto r = base::json::read_text<VaultsFile>(bytes);
  if (!r) return tl::unexpected(r.error().message);
  return std::move(r->vaults);
}

// Pass `dropped` in empty: entries are only appended, and the check at the end takes an empty list
// to mean that nothing was reported.
tl::expected<std::vector<VaultRecord>, std::string> read_vault_records_salvaging(
    std::string_view bytes, std::vector<base::json::DroppedValue>& dropped) {
  auto strict = read_vault_records(bytes);
  if (strict) return strict;
  auto root = json::parse(bytes, {.mark_too_deep = true});
  // With no tree to pick from, or a bare value such as 5 at the top, the strict error is the
  // answer.
  if (!root || !(root->is_object() || root->is_array())) return strict;
  const json::Node* list = nullptr;
  if (root->is_object()) {
    for (const json::Member& m : root->members) {
      if (m.key != "vaults") continue;
      // The first "vaults" wins; each later one is reported and its records are not read.
      if (list)
        dropped.push_back({"vaults", "duplicate field `vaults`"});
      else
        list = &m.value;
    }
  } else if (!root->items.empty()) {
    // An array at the top is read by position: its first item stands for the "vaults" field.
    list = &root->items.front();
    if (root->items.size() > 1) dropped.push_back({"[1]", "trailing characters"});
  }
  std::vector<VaultRecord> out;
  if (list && !list->is_array()) {
    dropped.push_back({"vaults", json::kind_refusal(*list, "a sequence", bytes)});
  } else if (list) {
    for (std::size_t k = 0; k < list->items.size(); ++k) {
      // The index is the place in the file, not in `out`, so a bad "paused" in the third record is
      // named "vaults[2].paused" even if the first was left out.
      const std::string at = "vaults[" + std::to_string(k) + "]";
      VaultRecord record;
      auto lost = json::read_record_salvaging(list->items[k], record, bytes, [&](std::string_view key, const std::string& why) {
        dropped.push_back({at + "." + std::string(key), why});
      });
      // A value here means the whole record is lost; fields lost singly were reported through the
      // callback and the record is kept.
      if (lost)
        dropped.push_back({at, *lost});
      else
        out.push_back(std::move(record));
    }
  }
  // The strict read failed, so something must be reported even when the salvage found nothing to
  // name.
  if (dropped.empty()) dropped.push_back({"", strict.error()});
  return out;
}

std::vector<base::json::DroppedValue> fit_vault_records(std::vector<VaultRecord>& records) {
  std::vector<base::json::DroppedValue> dropped;
  for (VaultRecord& r : records)
    for (const std::string& member : base::json::fit_levels(r.summary, kSummaryLevels))
      dropped.push_back({r.id.str() + ".summary" + (member.empty() ? "" : "." + member),
                         "deeper than " + std::to_string(kSummaryLevels) + " levels"});
  return dropped;
}

std::string serialize_vault_records(const std::vector<VaultRecord>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const VaultRecord& v : records) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = v.id.str();
    o["server"] = v.server;
    // The key is left out when there is no folder, rather than written as null.
    if (v.local_path) o["localPath"] = *v.local_path;
    o["paused"] = v.paused;
    o["memberServer"] = v.member_server;
    o["summary"] = sorted_json(v.summary);
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["vaults"] = std::move(list);
  return pretty_json(root);
}

contracts::ShellResult<void> write_vaults_json(const std::filesystem::path& path, const std::vector<VaultRecord>& records) {
  auto written = base::write_file_atomic(path, serialize_vault_records(records));
  if (!written) return contracts::unexpected(contracts::to_shell_error(written.error()));
  return {};
}

}  // namespace tarnelo::app
