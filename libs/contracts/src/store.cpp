#include "contracts/store.hpp"

#include "base/json_text.hpp"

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

void append_entry_json(std::string& out, const Entry& e) {
  // The keys in the order the value's object keeps them (ascending).
  out += "{\"hash\":";
  base::json::append_json_string(out, e.hash.str());
  out += e.is_dir ? ",\"isDir\":true,\"modTime\":" : ",\"isDir\":false,\"modTime\":";
  base::json::append_json_string(out, base::format_rfc3339(e.mod_time));
  out += ",\"path\":";
  base::json::append_json_string(out, e.path);
  out += ",\"rev\":";
  out += std::to_string(e.rev);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += '}';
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
