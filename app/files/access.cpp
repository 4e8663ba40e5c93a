#include "app/files/access.hpp"
#include "base/excerpt.hpp"

#include "vaultstore/store.hpp"

#include <array>
#include <utility>

namespace tarnelo::app {

namespace {

// X lies within Y: Y empty, X equal to Y, or X beginning with Y and a '/'.
bool lies_within(std::string_view x, std::string_view y) {
  if (y.empty() || x == y) return true;
  return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '/';
}

bool first_segment_is_trash(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (!segment.empty()) return segment == ".trash";
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

bool is_path_readable_with(const std::optional<VaultAccess>& access, std::string_view path) {
  if (!access) return false;
  if (first_segment_is_trash(path)) return false;
  for (const auto& prefix : access->readable_prefixes)
    if (lies_within(path, prefix) || lies_within(prefix, path)) return true;
  return false;
}

bool is_path_readable(const AccessMap& access, const Ulid& vault, std::string_view path) {
  return is_path_readable_with(vault_access(access, vault), path);
}

ShellResult<void> check_writable(const AppState& state, const Ulid& vault, std::string_view path) {
  if (!is_path_readable(*state.access, vault, path))
    return contracts::unexpected(contracts::not_found_error("no file " + base::argument_excerpt(path)));
  // Read again: a refresh may have replaced the record in between, and the
  // newer one decides the role.
  auto access = vault_access(*state.access, vault);
  if (access && access->can_edit()) return {};
  return contracts::unexpected(contracts::forbidden_error("this vault is read-only for you"));
}

bool is_path_writable(const AppState& state, const Ulid& vault, std::string_view path) {
  return check_writable(state, vault, path).has_value();
}

ShellResult<void> check_not_copy_owned(std::string_view path) {
  if (vaultstore::is_store_protected(path) || lies_within(path, ".tarnelo/vault.yaml"))
    return contracts::unexpected(contracts::forbidden_error("the vault's own files cannot be changed: " + base::argument_excerpt(path)));
  return {};
}

ShellResult<void> check_not_copy_internal(std::string_view path) {
  if (vaultstore::is_store_internal(path))
    return contracts::unexpected(contracts::forbidden_error("the vault's own files cannot be read: " + base::argument_excerpt(path)));
  return {};
}

bool AccessPolicy::is_allowed(const Ulid& vault, std::string_view path, bool write) const {
  const auto access = vault_access(*access_, vault);
  if (!is_path_readable_with(access, path)) return false;
  if (!write) return true;
  // The write question reads the record afresh, like check_writable.
  const auto again = vault_access(*access_, vault);
  return again && again->can_edit();
}

std::vector<std::string> AccessPolicy::readable_prefixes(const Ulid& vault) const {
  auto access = vault_access(*access_, vault);
  if (!access) return {};
  return access->readable_prefixes;
}

nlohmann::json entry_to_json(const contracts::Entry& entry) { return contracts::entry_json(entry); }

std::string_view mime_for_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes{{
      {"md", "text/markdown"},      {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"keep", "text/plain"},       {"yml", "application/yaml"},   {"yaml", "application/yaml"},
      {"json", "application/json"}, {"csv", "text/csv"},           {"ics", "text/calendar"},
      {"vcf", "text/vcard"},        {"htm", "text/html"},          {"html", "text/html"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},      {"webp", "image/webp"},
      {"pdf", "application/pdf"},   {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefault;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kDefault;
}

}  // namespace tarnelo::app
