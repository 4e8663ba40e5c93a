#include "contracts/store.hpp"

#include <cstring>

namespace tarnelo::contracts {

nlohmann::json entry_json(const Entry& e) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = e.path;
  j["hash"] = e.hash.str();
  j["size"] = e.size;
  j["modTime"] = base::format_rfc3339(e.mod_time);
  j["isDir"] = e.is_dir;
  j["rev"] = e.rev;
  return j;
}

std::string store_error_text(const StoreError& error) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StoreError::NotFound>) return "not found";
        else if constexpr (std::is_same_v<K, StoreError::Conflict>) return "conflict";
        else if constexpr (std::is_same_v<K, StoreError::Path>) return "invalid path: " + path_error_text(k.error);
        else if constexpr (std::is_same_v<K, StoreError::HashMismatch>)
          return "hash mismatch: expected " + k.expected.str() + ", got " + k.actual.str();
        else if constexpr (std::is_same_v<K, StoreError::InvalidHash>) return "invalid hash: " + k.text;
        else return "io: " + k.error.text;
      },
      error.kind);
}

}  // namespace tarnelo::contracts
