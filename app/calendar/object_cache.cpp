#include "app/calendar/object_cache.hpp"

#include "app/files/file_ops.hpp"
#include "base/unicode.hpp"
#include "ical/event.hpp"

#include <mutex>
#include <unordered_map>

namespace tarnelo::app::calendar {

namespace {

struct Key {
  Ulid vault;
  std::string path;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<Ulid>{}(k.vault) ^ (std::hash<std::string>{}(k.path) * 0x9E3779B97F4A7C15ull);
  }
};
struct Cached {
  contracts::HashText hash;
  ParsedObject object;
};
struct Cache {
  std::mutex m;
  std::unordered_map<Key, Cached, KeyHash> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

ParsedObject parsed_calendar_file(AppState& state, const Ulid& vault, const contracts::Entry& listed) {
  Key key{vault, listed.path};
  auto& c = cache();
  {
    std::lock_guard l(c.m);
    auto it = c.entries.find(key);
    if (it != c.entries.end() && !listed.hash.empty() && it->second.hash == listed.hash) return it->second.object;
  }
  auto file = read_vault_bytes(state, vault, listed.path);
  if (!file) return nullptr;
  ParsedObject object;
  if (auto parsed = ical::parse_calendar_object(base::utf8_lossy(file->bytes)))
    object = std::make_shared<const ical::Component>(std::move(*parsed));
  // Kept under the hash of the bytes read, which may be newer than the
  // listing's: the next listing then finds them.
  std::lock_guard l(c.m);
  if (c.entries.size() >= kObjectCacheLimit) c.entries.clear();
  c.entries.insert_or_assign(std::move(key), Cached{file->entry.hash, object});
  return object;
}

std::size_t object_cache_size() {
  std::lock_guard l(cache().m);
  return cache().entries.size();
}

void clear_object_cache() {
  std::lock_guard l(cache().m);
  cache().entries.clear();
}

}  // namespace tarnelo::app::calendar
