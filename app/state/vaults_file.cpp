#include "app/state/vaults_file.hpp"

#include "app/state/prefs.hpp"
#include "contracts/atomic_file.hpp"
#include "contracts/conversions.hpp"

namespace tarnelo::app {

namespace {
struct RegistryFile {
  std::vector<VaultRecord> vaults;
  static constexpr std::string_view json_name = "Registry";
  static constexpr auto json_fields() {
    return std::tuple{contracts::json::field_default("vaults", &RegistryFile::vaults)};
  }
};
}  // namespace

tl::expected<std::vector<VaultRecord>, std::string> read_vault_records(std::string_view bytes) {
  auto r = contracts::json::read_text<RegistryFile>(bytes);
  if (!r) return tl::unexpected(r.error().message);
  return std::move(r->vaults);
}

std::string serialize_vault_records(const std::vector<VaultRecord>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const VaultRecord& v : records) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = v.id.str();
    o["server"] = v.server;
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
  auto written = contracts::write_file_atomic(path, serialize_vault_records(records));
  if (!written) return contracts::unexpected(contracts::error_from_io(written.error()));
  return {};
}

}  // namespace tarnelo::app
