#include "mls/storage.hpp"

#include <algorithm>

namespace tarnelo::platform::mls {

std::optional<Bytes> MemoryStorage::get(ByteView key) const {
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void MemoryStorage::put(ByteView key, Bytes value) { map_[Bytes(key.begin(), key.end())] = std::move(value); }

void MemoryStorage::remove(ByteView key) { map_.erase(Bytes(key.begin(), key.end())); }

std::vector<std::pair<Bytes, Bytes>> MemoryStorage::list() const { return {map_.begin(), map_.end()}; }

void MemoryStorage::install(std::vector<std::pair<Bytes, Bytes>> entries) {
  map_.clear();
  for (auto& [k, v] : entries) map_[std::move(k)] = std::move(v);
}

Bytes group_key(ByteView group_id) { return concat(to_bytes("group/"), group_id); }
Bytes key_package_key(ByteView ref) { return concat(to_bytes("key_package/"), ref); }

Bytes stored_value(ByteView payload) {
  Bytes v(payload.size() + 1);
  v[0] = kStorageFormat;
  std::copy(payload.begin(), payload.end(), v.begin() + 1);
  return v;
}

ByteView stored_payload(ByteView value, const std::string& what) {
  if (value.empty() || value[0] != kStorageFormat) fail(what + ": unknown storage format");
  return value.subspan(1);
}

}  // namespace tarnelo::platform::mls
