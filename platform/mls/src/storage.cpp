#include "mls/storage.hpp"

#include <algorithm>

namespace tarnelo::platform::mls {

std::optional<Bytes> MemoryStorage::get(ByteView key) const {
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void MemoryStorage::put(ByteView key, Bytes value) {
  kept_.changed();
  map_[Bytes(key.begin(), key.end())] = std::move(value);
}

void MemoryStorage::remove(ByteView key) {
  kept_.changed();
  map_.erase(Bytes(key.begin(), key.end()));
}

std::vector<std::pair<Bytes, Bytes>> MemoryStorage::list() const { return {map_.begin(), map_.end()}; }

void MemoryStorage::install(std::vector<std::pair<Bytes, Bytes>> entries) {
  kept_.changed();
  map_.clear();
  for (auto& [k, v] : entries) map_[std::move(k)] = std::move(v);
}

void KeptDecoded::changed() {
  std::shared_ptr<void> dropped;  // freed outside the lock
  std::lock_guard lock(m_);
  ++version_;
  dropped = std::move(value_);
}

std::uint64_t KeptDecoded::version() const {
  std::lock_guard lock(m_);
  return version_;
}

void KeptDecoded::keep(ByteView key, std::uint64_t version, std::shared_ptr<void> value) {
  std::lock_guard lock(m_);
  if (version != version_) return;
  key_.assign(key.begin(), key.end());
  value_.swap(value);
}

std::shared_ptr<void> KeptDecoded::take(ByteView key) {
  std::lock_guard lock(m_);
  if (!value_ || !std::equal(key.begin(), key.end(), key_.begin(), key_.end())) return nullptr;
  return std::move(value_);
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
