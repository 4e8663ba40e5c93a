#include "app/calendar/object_cache.hpp"

#include "app/files/file_ops.hpp"
#include "base/unicode.hpp"
#include "ical/event.hpp"

#include <mutex>

namespace tarnelo::app::calendar {

ParsedObject parsed_calendar_file(AppState& state, const Ulid& vault, const contracts::Entry& listed) {
  std::pair<Ulid, std::string> key{vault, listed.path};
  CalendarObjects& c = state.calendar_objects;
  {
    std::lock_guard l(c.mutex);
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
  std::lock_guard l(c.mutex);
  if (c.entries.size() >= kObjectCacheLimit) c.entries.clear();
  c.entries.insert_or_assign(std::move(key), CalendarObjects::Kept{file->entry.hash, object});
  return object;
}

}  // namespace tarnelo::app::calendar
