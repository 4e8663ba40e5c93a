// Calendar files parsed once per content: the state's map
// (`AppState::calendar_objects`) from (vault, path) to the content hash that was read and the calendar object parsed
// from it, so a repeated listing reads and parses only the files whose hash
// changed. A file that did not parse is kept too (as no object), so it is
// not read again until it changes; a file that could not be read is not
// kept. The map is emptied whole when an insertion finds kObjectCacheLimit
// entries.
//
// Parsed objects are immutable and shared; the lock is held for one lookup
// or one insertion, never across a read. Blocking; thread-safe.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/store.hpp"
#include "ical/line.hpp"

#include <cstddef>
#include <memory>

namespace tarnelo::app::calendar {

using ParsedObject = std::shared_ptr<const ical::Component>;

inline constexpr std::size_t kObjectCacheLimit = 50000;

// The calendar object of the listed file: from the map when its hash is the
// listing's, else read (as text, invalid UTF-8 replaced) and parsed. Null
// when the file cannot be read or does not parse.
ParsedObject parsed_calendar_file(AppState& state, const Ulid& vault, const contracts::Entry& listed);

}  // namespace tarnelo::app::calendar
