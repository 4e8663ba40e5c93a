// Writing events, calendar objects and their expansion into occurrences.
#include "ical/event.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ical/rrule.hpp"
#include "ical/text.hpp"
#include "rrule_internal.hpp"
#include "base/try.hpp"

namespace tarnelo::ical {

using std::chrono::seconds;

namespace {

constexpr std::string_view kProdId = "-//Tarnelo//Tarnelo//EN";
constexpr std::int64_t kDaySeconds = 86400;

// A fraction of a second is lost here, since DateValue::Utc holds whole seconds only.
DateValue event_time_value(const EventTime& time) {
  if (const auto* day = std::get_if<EventTime::Date>(&time.value)) {
    return DateValue{DateValue::Date{day->day}};
  }
  return DateValue{DateValue::Utc{std::get<EventTime::Utc>(time.value).time}};
}

// A timed value in the form `previous` had (see EventFields::zone).
// `new_series`: the event is given a rule it did not have.
Property time_property(std::string_view name, const EventTime& time, const std::optional<Property>& previous,
                       const EventFields& fields, const ObjectZones* own, bool new_series) {
  // The checks run from most to least specific. An all-day time ignores the old form; then the old
  // property's zone, floating or UTC form wins; then fields.zone; then plain UTC. An old value
  // that was all-day or does not parse gives no form to keep, so it falls through to the last two.
  if (time.is_date()) return date_property(name, event_time_value(time));
  const UtcDateTime instant = std::get<EventTime::Utc>(time.value).time;
  if (previous) {
    const auto read = parse_datetime_property(*previous, own);
    if (read && !read->is_date()) {
      // The new instant is turned into the old zone's wall clock. With
      // DTSTART;TZID=Europe/Berlin:20240501T100000 before and 2024-05-02T08:00:00Z now, the result
      // is 20240502T100000 with the same TZID. A value reads as Zoned only through a TZID
      // parameter, so the dereference below has a value.
      if (const auto* zoned = std::get_if<DateValue::Zoned>(&read->value)) {
        // The TZID as the file spells it, so its VTIMEZONE still applies.
        Property out = new_property(name, format_local_date_time(utc_to_zone_local(zoned->zone, instant)));
        return with_param(std::move(out), "TZID", std::string(*first_param_value(*previous, "TZID")));
      }
      if (std::holds_alternative<DateValue::Floating>(read->value)) {
        // A floating value names no zone, so floating_zone supplies the wall clock it is read in.
        // Without one the UTC clock is written, which matches floating_to_utc reading a zoneless
        // time as UTC.
        const LocalDateTime local = fields.floating_zone ? utc_to_zone_local(*fields.floating_zone, instant)
                                                         : LocalDateTime{instant.time_since_epoch()};
        return new_property(name, format_local_date_time(local));
      }
      // A single event made a series: anchored like a new one, so that its
      // later occurrences keep the hour of the first.
      if (!(new_series && fields.zone)) return date_property(name, DateValue{DateValue::Utc{instant}});
    }
  }
  if (fields.zone) {
    return date_property(name, DateValue{DateValue::Zoned{utc_to_zone_local(*fields.zone, instant), *fields.zone}});
  }
  return date_property(name, DateValue{DateValue::Utc{instant}});
}

bool is_event_like(const Component& component) {
  return component.name == "VEVENT" || component.name == "VTODO" || component.name == "VJOURNAL";
}

bool has_property(const Component& component, std::string_view name) {
  return find_property(component.properties, name) != nullptr;
}

// Adds a VTIMEZONE, before the first event-like component, for each database
// zone the component's times name in a TZID that no VTIMEZONE of the
// calendar defines.
void add_missing_vtimezones(Component& calendar, const Component& event) {
  // Starts with the TZIDs the calendar already defines and grows with each zone queued below, so a
  // DTSTART and DTEND with the same TZID ask for one VTIMEZONE, not two.
  std::vector<std::string> defined;
  for (const Component& child : calendar.components) {
    if (child.name != "VTIMEZONE") continue;
    if (const Property* tzid = find_property(child.properties, "TZID")) defined.emplace_back(trim(tzid->value));
  }
  std::optional<UtcDateTime> from;
  std::vector<Zone> needed;
  for (const std::string_view name : {"DTSTART", "DTEND", "DUE"}) {
    const Property* property = find_property(event.properties, name);
    if (!property) continue;
    const auto tzid = first_param_value(*property, "TZID");
    // Read without the object's own zones on purpose: a TZID known only through the calendar's
    // VTIMEZONE then reads as floating and is skipped below, leaving just the zones of the
    // database.
    const auto read = parse_datetime_property(*property);
    if (!tzid || !read) continue;
    const auto* zoned = std::get_if<DateValue::Zoned>(&read->value);
    if (!zoned || !zoned->zone.tz) continue;
    const UtcDateTime at = zone_local_to_utc(zoned->zone, zoned->time);
    // The earliest time is taken over every database-zoned property, including those whose TZID is
    // already defined. It is set before anything is added to `needed`, so *from holds a value
    // whenever the insertion loop runs.
    if (!from || at < *from) from = at;
    if (std::find(defined.begin(), defined.end(), trim(*tzid)) != defined.end()) continue;
    if (std::find(needed.begin(), needed.end(), zoned->zone) == needed.end()) needed.push_back(zoned->zone);
    defined.emplace_back(trim(*tzid));
  }
  // Inserting can reallocate the vector, so `at` is renewed from the return value and then stepped
  // past the new VTIMEZONE. That keeps the zones in the order found and ahead of the first event.
  // The `event` argument may live in this same vector, so it must not be read from here on.
  auto at = std::find_if(calendar.components.begin(), calendar.components.end(), is_event_like);
  for (const Zone& zone : needed) {
    at = calendar.components.insert(at, vtimezone_component(zone, *from));
    ++at;
  }
}

}  // namespace

// ------------------------------------------------------------------ writer

tl::expected<Component, IcalError> alarm_component(const AlarmFields& alarm,
                                                   std::string_view summary) {
  // The action is normalised before the check, so " display " is accepted and written as DISPLAY.
  // The error text carries the action as it was given.
  const std::string action = ascii_upper(trim(alarm.action));
  if (action != "DISPLAY" && action != "AUDIO" && action != "EMAIL") {
    return tl::unexpected(
        IcalError::value("alarm action " + alarm.action + ": DISPLAY, AUDIO or EMAIL"));
  }
  Component component{"VALARM", {}, {}};
  component.properties.push_back(new_property("ACTION", action));
  // Minutes after the start are written as a positive offset; the magnitude
  // is taken unsigned so the most negative count cannot overflow.
  const std::int64_t minutes = alarm.trigger_minutes;
  // The sign is inverted between the field and the property: trigger_minutes counts minutes before
  // the start, while TRIGGER is an offset from it. So 15 gives "-PT15M", -15 gives "PT15M" and 0
  // gives "PT0M". alarm_minutes turns the sign back when reading.
  const std::uint64_t magnitude = minutes > 0 ? static_cast<std::uint64_t>(minutes)
                                              : 0 - static_cast<std::uint64_t>(minutes);
  component.properties.push_back(new_property(
      "TRIGGER", (minutes > 0 ? "-PT" : "PT") + std::to_string(magnitude) + "M"));
  if (action == "DISPLAY" || action == "EMAIL") {
    component.properties.push_back(new_property("DESCRIPTION", escape_text(summary)));
  }
  if (action == "EMAIL") {
    component.properties.push_back(new_property("SUMMARY", escape_text(summary)));
  }
  return component;
}

// Rewrites the event in place, replacing only the properties the fields cover and leaving others,
// such as UID or EXDATE, as they are. The rule is checked before the first change, but a bad alarm
// action is reported after several properties have been replaced. On an error the caller must
// therefore drop the component, as write_vcalendar and replace_master_component do.
tl::expected<void, IcalError> apply_event_fields(Component& event, const EventFields& fields,
                                                 UtcDateTime stamp, const ObjectZones* own) {
  if (fields.rrule) {
    // The rule is stored unescaped: a line break in it would end the line
    // and let the rest of the text pass for properties of its own.
    if (has_control_character(*fields.rrule)) {
      return tl::unexpected(detail::rrule_error("control character", *fields.rrule));
    }
    // Parsed only to refuse a bad rule; the text itself is what gets stored further down, so its
    // spelling and order of parts stay as given.
    auto rule = parse_rrule(*fields.rrule);
    TARNELO_TRY(rule);
  }
  // The forms the times had, read before they are replaced.
  const bool todo = event.name == "VTODO";
  const std::string_view end_name = todo ? "DUE" : "DTEND";
  const Property* start_found = find_property(event.properties, "DTSTART");
  // Copies, not pointers: the set_property and remove_properties calls below change the list these
  // properties live in.
  const std::optional<Property> old_start = start_found ? std::optional<Property>(*start_found) : std::nullopt;
  const Property* end_found = find_property(event.properties, end_name);
  // An event without an end property, for instance one that had a DURATION, takes the form of its
  // start, so both times end up in the same zone.
  const std::optional<Property> old_end = end_found ? std::optional<Property>(*end_found) : old_start;
  // Must be worked out before RRULE is written below, or the event would already look like a
  // series. An RDATE also makes it one, and then the old UTC form is kept.
  const bool new_series = fields.rrule && !has_property(event, "RRULE") && !has_property(event, "RDATE");
  set_property(event, new_property("SUMMARY", escape_text(fields.summary)));
  set_property(event, time_property("DTSTART", fields.start, old_start, fields, own, new_series));
  // The end is always written as DTEND or DUE, and RFC 5545 allows neither together with DURATION.
  remove_properties(event, "DURATION");
  // A to-do ends at DUE; RFC 5545 allows no DTEND in it.
  if (todo) remove_properties(event, "DTEND");
  set_property(event, time_property(end_name, fields.end, old_end, fields, own, new_series));
  if (fields.rrule) {
    set_property(event, new_property("RRULE", *fields.rrule));
  } else {
    remove_properties(event, "RRULE");
  }
  if (fields.location) {
    set_property(event, new_property("LOCATION", escape_text(*fields.location)));
  } else {
    remove_properties(event, "LOCATION");
  }
  if (fields.description) {
    set_property(event, new_property("DESCRIPTION", escape_text(*fields.description)));
  } else {
    remove_properties(event, "DESCRIPTION");
  }
  // An absent list leaves the alarms alone, while an empty one removes them all. The new alarms
  // are built in full first, so a bad one returns before any old VALARM is erased; other child
  // components are kept.
  if (fields.alarms) {
    std::vector<Component> alarms;
    alarms.reserve(fields.alarms->size());
    for (const AlarmFields& alarm : *fields.alarms) {
      auto component = alarm_component(alarm, fields.summary);
      TARNELO_TRY(component);
      alarms.push_back(std::move(*component));
    }
    std::erase_if(event.components, [](const Component& c) { return c.name == "VALARM"; });
    for (auto& alarm : alarms) event.components.push_back(std::move(alarm));
  }
  set_property(event, new_property("DTSTAMP", format_utc_date_time(stamp)));
  set_property(event, new_property("LAST-MODIFIED", format_utc_date_time(stamp)));
  return {};
}

// Builds a one-event calendar. With no earlier properties and no object zones, time_property takes
// its form from the fields alone: a date, a time in fields.zone, or UTC.
tl::expected<std::string, IcalError> write_vcalendar(std::string_view uid,
                                                     const EventFields& fields,
                                                     UtcDateTime stamp) {
  Component calendar{"VCALENDAR", {}, {}};
  calendar.properties.push_back(new_property("VERSION", "2.0"));
  calendar.properties.push_back(new_property("PRODID", std::string(kProdId)));
  Component event{"VEVENT", {}, {}};
  event.properties.push_back(new_property("UID", escape_text(uid)));
  event.properties.push_back(new_property("CREATED", format_utc_date_time(stamp)));
  TARNELO_TRY(apply_event_fields(event, fields, stamp));
  // The event goes in before the zones, because add_missing_vtimezones looks for the first
  // event-like component and inserts ahead of it. A VTIMEZONE thus precedes the event that names
  // it.
  calendar.components.push_back(std::move(event));
  add_missing_vtimezones(calendar, calendar.components.back());
  return calendar_to_text(calendar);
}

// --------------------------------------------------------- calendar objects

tl::expected<Component, IcalError> parse_calendar_object(std::string_view text) {
  auto components = parse_content_lines(text);
  TARNELO_TRY(components);
  if (components->size() != 1 || components->front().name != "VCALENDAR") {
    return tl::unexpected(IcalError::invalid("expected one VCALENDAR"));
  }
  Component calendar = std::move(components->front());
  std::vector<Component> events;
  // Only direct children count, and the copies serve the UID check alone; the calendar is returned
  // whole, with its VTIMEZONEs and any other components.
  for (const Component& child : calendar.components) {
    if (is_event_like(child)) events.push_back(child);
  }
  if (events.empty()) return tl::unexpected(IcalError::invalid("no VEVENT, VTODO or VJOURNAL"));
  const Property* uid_property = find_property(events.front().properties, "UID");
  if (!uid_property) return tl::unexpected(missing_uid_error());
  // The UID is compared in unescaped form. A missing and a blank UID give the same error, and it
  // is the first event's UID that the others are held against.
  const std::string uid = unescape_text(uid_property->value);
  if (is_blank(uid)) return tl::unexpected(missing_uid_error());
  if (uids_differ(events, uid)) {
    return tl::unexpected(IcalError::invalid("components with different UIDs"));
  }
  return calendar;
}

// The first event-like component decides: if it has no UID the answer is empty, and later ones are
// not tried. After parse_calendar_object they agree on the UID anyway.
std::string component_uid(const std::vector<Component>& components) {
  for (const Component& component : components) {
    if (!is_event_like(component)) continue;
    return property_text(component.properties, "UID").value_or("");
  }
  return "";
}

// Falls back to the first override when each event-like component has a RECURRENCE-ID, as in an
// invitation to one occurrence of a series. It is null only when there is no event-like component.
// The pointer refers into `components` and lasts only while that vector is unchanged.
const Component* find_master_component(const std::vector<Component>& components) {
  const Component* first = nullptr;
  for (const Component& component : components) {
    if (!is_event_like(component)) continue;
    if (!has_property(component, "RECURRENCE-ID")) return &component;
    if (!first) first = &component;
  }
  return first;
}

// Unlike find_master_component there is no fallback: editing must not write the series' fields
// into an override, so a calendar holding only overrides gives null.
Component* find_master_component_mut(std::vector<Component>& components) {
  for (Component& component : components) {
    if (is_event_like(component) && !has_property(component, "RECURRENCE-ID")) return &component;
  }
  return nullptr;
}

tl::expected<std::string, IcalError> replace_master_component(const EventFields& fields,
                                                              std::string_view text,
                                                              UtcDateTime now) {
  auto calendar = parse_calendar_object(text);
  TARNELO_TRY(calendar);
  Component* master = find_master_component_mut(calendar->components);
  if (!master) return tl::unexpected(IcalError::invalid("no master component"));
  // The zones are read before the edit so that a time whose TZID only the file's VTIMEZONE defines
  // keeps that TZID. Without them it would read as floating and lose its zone.
  const ObjectZones zones = object_zones(calendar->components);
  TARNELO_TRY(apply_event_fields(*master, fields, now, &zones));
  if (const Property* sequence = find_property(master->properties, "SEQUENCE")) {
    std::string_view digits = trim(sequence->value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (const char c : digits) {
      // The bound is checked before each multiplication, so value is at most 4294967295 * 10 + 9
      // and cannot overflow 64 bits; the check after the loop catches a last digit that went past
      // 32 bits.
      if (c < '0' || c > '9' || value > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    ok = ok && value <= std::numeric_limits<std::uint32_t>::max();
    // "3" and "+3" become 4. An empty or non-numeric value, one beyond 32 bits, and 4294967295
    // itself, which has no successor in range, all restart at 0. An event without SEQUENCE does
    // not gain one.
    const std::uint64_t next =
        ok && value < std::numeric_limits<std::uint32_t>::max() ? value + 1 : 0;
    set_property(*master, new_property("SEQUENCE", std::to_string(next)));
  }
  // Copied because `master` points into the vector that the next call inserts into.
  const Component edited = *master;
  add_missing_vtimezones(*calendar, edited);
  return calendar_to_text(*calendar);
}

namespace {

// A missing property and an unreadable one both give none; component_times tells them apart with
// has_property where it matters.
std::optional<DateValue> read_time(const Component& component, std::string_view name, const ObjectZones* own) {
  const Property* property = find_property(component.properties, name);
  if (!property) return std::nullopt;
  auto value = parse_datetime_property(*property, own);
  if (!value) return std::nullopt;
  return *value;
}

// The start moved on by a duration, keeping its kind; none when it would
// leave the representable range.
std::optional<DateValue> shifted(const DateValue& start, std::int64_t amount) {
  return std::visit(
      [&](const auto& v) -> std::optional<DateValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DateValue::Date>) {
          // Dates move from midnight and are cut back to a whole day: 2024-05-01 plus 36 hours
          // gives 2024-05-02, and plus 12 hours stays on 2024-05-01.
          const auto moved = add_seconds(date::local_days{v.day} + seconds{0}, amount);
          if (!moved) return std::nullopt;
          return DateValue{DateValue::Date{date::year_month_day{date::floor<date::days>(*moved)}}};
        } else if constexpr (std::is_same_v<T, DateValue::Utc>) {
          const auto moved = add_seconds(v.time, amount);
          if (!moved) return std::nullopt;
          return DateValue{DateValue::Utc{*moved}};
        } else {
          // Floating and Zoned move on the wall clock, and the copy keeps the zone. A day added to
          // 10:00 in Berlin is 10:00 the next day, even across a clock change.
          const auto moved = add_seconds(v.time, amount);
          if (!moved) return std::nullopt;
          T copy = v;
          copy.time = *moved;
          return DateValue{copy};
        }
      },
      start.value);
}

}  // namespace

// Finds start and end by precedence: DTEND, then DUE beside a DTSTART, then DURATION, then a
// default length. A start or end that is present but unreadable gives none, whereas an unreadable
// or out-of-range DURATION falls through to the default. A to-do with only DUE uses it as the
// start.
std::optional<ComponentTimes> component_times(const Component& component, const ObjectZones* own) {
  const bool has_start = has_property(component, "DTSTART");
  const auto start = read_time(component, has_start ? "DTSTART" : "DUE", own);
  if (!start) return std::nullopt;
  if (has_property(component, "DTEND")) {
    const auto end = read_time(component, "DTEND", own);
    if (!end) return std::nullopt;
    return ComponentTimes{*start, *end};
  }
  if (has_start && has_property(component, "DUE")) {
    const auto end = read_time(component, "DUE", own);
    if (!end) return std::nullopt;
    return ComponentTimes{*start, *end};
  }
  if (const Property* duration = find_property(component.properties, "DURATION")) {
    if (const auto amount = parse_duration(duration->value)) {
      if (auto end = shifted(*start, amount->count())) return ComponentTimes{*start, *end};
    }
  }
  // RFC 5545 gives an all-day event without an end one day and a timed one no length. The end
  // falls back to the start when the next day would pass the year 9999.
  if (start->is_date()) {
    if (auto end = shifted(*start, kDaySeconds)) return ComponentTimes{*start, *end};
    return ComponentTimes{*start, *start};
  }
  return ComponentTimes{*start, *start};
}

// ---------------------------------------------------------------- expansion

namespace {

// This pair relabels a value without shifting it: 10:00 on the wall clock becomes 10:00Z and back.
// It is a true conversion only where the wall clock is UTC.
UtcDateTime as_utc(LocalDateTime time) { return UtcDateTime{time.time_since_epoch()}; }
LocalDateTime as_local(UtcDateTime time) { return LocalDateTime{time.time_since_epoch()}; }
LocalDateTime midnight(LocalDateTime time) { return date::floor<date::days>(time); }

UtcDateTime floating_to_utc(LocalDateTime time, const std::optional<Zone>& zone) {
  return zone ? zone_local_to_utc(*zone, time) : as_utc(time);
}

// `zone` is the viewer's zone and matters only for values that name none: a floating time, and a
// date, which stands for midnight there. Utc and Zoned values ignore it.
UtcDateTime to_utc(const DateValue& value, const std::optional<Zone>& zone) {
  return std::visit(
      [&](const auto& v) -> UtcDateTime {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DateValue::Utc>) {
          return v.time;
        } else if constexpr (std::is_same_v<T, DateValue::Zoned>) {
          return zone_local_to_utc(v.zone, v.time);
        } else if constexpr (std::is_same_v<T, DateValue::Floating>) {
          return floating_to_utc(v.time, zone);
        } else {
          return floating_to_utc(date::local_days{v.day} + seconds{0}, zone);
        }
      },
      value.value);
}

// A wall-clock value in the frame of `kind` (a start or end value) to UTC.
UtcDateTime frame_to_utc(LocalDateTime time, const DateValue& kind, const std::optional<Zone>& zone) {
  return std::visit(
      [&](const auto& v) -> UtcDateTime {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DateValue::Utc>) {
          return as_utc(time);
        } else if constexpr (std::is_same_v<T, DateValue::Zoned>) {
          return zone_local_to_utc(v.zone, time);
        } else if constexpr (std::is_same_v<T, DateValue::Floating>) {
          return floating_to_utc(time, zone);
        } else {
          // A date begins at midnight whatever hour the value carries, as when an RDATE with a
          // time is added to an all-day series.
          return floating_to_utc(midnight(time), zone);
        }
      },
      kind.value);
}

LocalDateTime clamp_local(LocalDateTime time) {
  return std::clamp(time, kMinLocalDateTime, kMaxLocalDateTime);
}

// An instant as the wall clock of the master start's frame.
LocalDateTime to_start_frame(UtcDateTime time, const DateValue& start,
                             const std::optional<Zone>& zone) {
  if (const auto* zoned = std::get_if<DateValue::Zoned>(&start.value)) {
    return clamp_local(utc_to_zone_local(zoned->zone, time));
  }
  if (std::holds_alternative<DateValue::Utc>(start.value) || !zone) return as_local(time);
  return clamp_local(utc_to_zone_local(*zone, time));
}

date::year_month_day date_in(UtcDateTime instant, const std::optional<Zone>& zone) {
  const LocalDateTime local = zone ? utc_to_zone_local(*zone, instant) : as_local(instant);
  return date::year_month_day{date::floor<date::days>(local)};
}

// Gives the minutes before the start, negative for an alarm after it, matching AlarmFields. None
// means the trigger is missing or unreadable, and build_occurrence then leaves that alarm out.
std::optional<std::int64_t> alarm_minutes(const Component& alarm, UtcDateTime start,
                                          UtcDateTime end) {
  const Property* trigger = find_property(alarm.properties, "TRIGGER");
  if (!trigger) return std::nullopt;
  const auto minutes_before = [&](UtcDateTime at) {
    return ((start - at).count()) / 60;  // both steps round toward zero
  };
  const auto value_param = first_param_value(*trigger, "VALUE");
  if (value_param && iequals_ascii(*value_param, "DATE-TIME")) {
    const auto when = parse_datetime_property(*trigger);
    if (!when) return std::nullopt;
    UtcDateTime at{};
    if (const auto* zoned = std::get_if<DateValue::Zoned>(&when->value)) {
      at = zone_local_to_utc(zoned->zone, zoned->time);
    } else {
      at = as_utc(when->wall_clock());
    }
    return minutes_before(at);
  }
  const auto duration = parse_duration(trigger->value);
  if (!duration) return std::nullopt;
  const auto related = first_param_value(*trigger, "RELATED");
  if (related && iequals_ascii(*related, "END")) {
    // For an event of one hour, "-PT15M" related to its end fires 45 minutes after the start and
    // gives -45.
    return minutes_before(end + *duration);
  }
  // Relative to the start the event's times cancel out: "-PT15M" gives 15, "PT10M" gives -10.
  // Seconds short of a minute are dropped, so "-PT90S" gives 1.
  return -(duration->count() / 60);
}

// The arguments of build_occurrence, which differ between master and override. The pointers are
// borrowed and must outlive the call; rule_text is passed separately because an override shows the
// series' rule, not one of its own.
struct OccurrenceSource {
  const Component* component;
  UtcDateTime start_utc;
  UtcDateTime end_utc;
  bool all_day;
  const std::optional<std::string>* rule_text;
  std::optional<UtcDateTime> recurrence_id;
};

std::optional<Occurrence> build_occurrence(const OccurrenceSource& source,
                                           const std::optional<Zone>& zone) {
  const Component& component = *source.component;
  auto uid = property_text(component.properties, "UID");
  if (!uid) return std::nullopt;
  Occurrence occurrence;
  occurrence.uid = std::move(*uid);
  occurrence.component = component.name;
  occurrence.summary = property_text(component.properties, "SUMMARY").value_or("");
  occurrence.location = property_text(component.properties, "LOCATION");
  occurrence.description = property_text(component.properties, "DESCRIPTION");
  occurrence.rrule = *source.rule_text;
  occurrence.start_utc = source.start_utc;
  occurrence.end_utc = source.end_utc;
  occurrence.all_day = source.all_day;
  occurrence.recurrence_id = source.recurrence_id;
  if (source.all_day) {
    // The dates are read back from the instants in the same zone that turned midnight into UTC, so
    // they return to the calendar's own days. A different zone here could shift an all-day event
    // by a day.
    occurrence.start = EventTime{EventTime::Date{date_in(source.start_utc, zone)}};
    occurrence.end = EventTime{EventTime::Date{date_in(source.end_utc, zone)}};
  } else {
    occurrence.start = EventTime{EventTime::Utc{source.start_utc}};
    occurrence.end = EventTime{EventTime::Utc{source.end_utc}};
  }
  for (const Component& child : component.components) {
    if (!iequals_ascii(child.name, "VALARM")) continue;
    const auto minutes = alarm_minutes(child, source.start_utc, source.end_utc);
    if (!minutes) continue;
    std::string action = ascii_upper(trim(property_text(child.properties, "ACTION").value_or("")));
    if (action.empty()) action = "DISPLAY";
    occurrence.alarms.push_back(AlarmFields{std::move(action), *minutes});
  }
  return occurrence;
}

// An end that came out before its start (the start lay in a spring-forward
// gap and moved forward, the end did not) moves with the start, keeping the
// length on the wall clock.
UtcDateTime not_before(UtcDateTime end, UtcDateTime start, std::int64_t wall_length) {
  if (end >= start) return end;
  return add_seconds(start, std::max<std::int64_t>(wall_length, 0)).value_or(start);
}

// Whether a wall-clock span can meet [from, to) whatever its zone: no UTC
// offset reaches a day, so two days either side hold every reading. Times
// clearly elsewhere are passed over unconverted, which in a zone of the
// file's own can mean walking its rules for another year each.
bool near_window(LocalDateTime first, LocalDateTime last, UtcDateTime from, UtcDateTime to) {
  const std::int64_t margin = 2 * kDaySeconds;
  return first.time_since_epoch().count() - margin < to.time_since_epoch().count() &&
         last.time_since_epoch().count() + margin >= from.time_since_epoch().count();
}

// The window is half-open. An event with a length must overlap it, so one ending exactly at `from`
// is out; an event of no length counts by its start alone, so one at `from` is in and one at `to`
// is out.
bool in_window(const Occurrence& occurrence, UtcDateTime from, UtcDateTime to) {
  if (occurrence.end_utc > occurrence.start_utc) {
    return occurrence.start_utc < to && occurrence.end_utc > from;
  }
  return occurrence.start_utc >= from && occurrence.start_utc < to;
}

std::optional<std::string> first_rrule_text(const Component* component) {
  if (!component) return std::nullopt;
  const Property* rrule = find_property(component->properties, "RRULE");
  if (!rrule) return std::nullopt;
  return rrule->value;
}

}  // namespace

// Counts only the variable-length texts, which expand_occurrences adds up against
// limits.text_bytes; a long description repeated by a daily rule grows quickly.
std::size_t occurrence_text_bytes(const Occurrence& occurrence) {
  std::size_t bytes = occurrence.uid.size() + occurrence.component.size() + occurrence.summary.size();
  if (occurrence.location) bytes += occurrence.location->size();
  if (occurrence.description) bytes += occurrence.description->size();
  if (occurrence.rrule) bytes += occurrence.rrule->size();
  for (const AlarmFields& alarm : occurrence.alarms) bytes += alarm.action.size();
  return bytes;
}

std::vector<Occurrence> expand_occurrences(const std::vector<Component>& components,
                                           UtcDateTime from, UtcDateTime to,
                                           const std::optional<Zone>& zone, const ExpandLimits& limits) {
  std::vector<Occurrence> result;
  const ObjectZones zones = object_zones(components);
  const ObjectZones* own = zones.empty() ? nullptr : &zones;

  // Null when the object holds only overrides; the series part is then skipped and the overrides
  // are still listed. find_master_component would return an override here and expand it as if it
  // were the series.
  const Component* master = nullptr;
  for (const Component& component : components) {
    if (is_event_like(component) && !has_property(component, "RECURRENCE-ID")) {
      master = &component;
      break;
    }
  }
  const auto times = master ? component_times(*master, own) : std::nullopt;
  // The master's starts that can show in the window lie in [earliest, latest).
  const std::int64_t master_length = times ? (times->end.wall_clock() - times->start.wall_clock()).count() : 0;
  // A start may precede the window by the event's length and still reach into it. The extra day
  // makes up for the wall length differing from the elapsed time through clock changes or two
  // zones.
  const std::int64_t before = master_length > 0 ? master_length + kDaySeconds : kDaySeconds;
  const UtcDateTime earliest = add_seconds(from, -before).value_or(from);
  const UtcDateTime latest = add_seconds(to, kDaySeconds).value_or(to);

  struct Override {
    const Component* component;
    UtcDateTime recurrence_id;
  };
  std::vector<Override> overrides;
  for (const Component& component : components) {
    if (!is_event_like(component)) continue;
    const Property* rid = find_property(component.properties, "RECURRENCE-ID");
    if (!rid) continue;
    if (const auto value = parse_datetime_property(*rid, own)) {
      // Far from the window, an override neither replaces an occurrence that
      // shows in it nor shows there itself.
      const LocalDateTime replaced = value->wall_clock();
      const auto own_times = component_times(component, own);
      const bool shows = own_times && near_window(std::min(own_times->start.wall_clock(), own_times->end.wall_clock()),
                                                  std::max(own_times->start.wall_clock(), own_times->end.wall_clock()),
                                                  from, to);
      // Either reason is enough. An occurrence moved out of the window must be kept so that it
      // suppresses the original start, and one moved in from far away must be kept so that it is
      // shown.
      if (shows || near_window(replaced, replaced, earliest, latest)) {
        overrides.push_back({&component, to_utc(*value, zone)});
      }
    }
  }

  if (master && times) {
    const std::optional<std::string> rule_text = first_rrule_text(master);
    const DateValue& start = times->start;
    const LocalDateTime s = start.wall_clock();
    const std::int64_t duration = master_length;

    std::vector<LocalDateTime> starts;
    std::optional<RecurrenceRule> rule;
    if (rule_text) {
      // A rule that does not parse is ignored, and the event shows once at its own start.
      if (auto parsed = parse_rrule(*rule_text)) rule = std::move(*parsed);
    }
    if (rule) {
      std::optional<LocalDateTime> until;
      if (rule->until) {
        if (const auto* day = std::get_if<DateValue::Date>(&rule->until->value)) {
          // A date in UNTIL includes that whole day: 20240501 becomes 2024-05-01 23:59:59 on the
          // start's clock, so an occurrence at 10:00 that day still belongs to the series.
          until = date::local_days{day->day} + seconds{kDaySeconds - 1};
        } else {
          // UNTIL is an instant while the rule runs on the start's wall clock, so it goes through
          // UTC: 20240501T080000Z for a Berlin start becomes 10:00, and an occurrence at 10:00 is
          // not cut off two hours early.
          until = to_start_frame(to_utc(*rule->until, zone), start, zone);
        }
      }
      const LocalDateTime frame_to = to_start_frame(to, start, zone);
      // The spare day keeps clock changes near the end of the window from losing a start; the
      // exact checks on UTC follow in the loop over `starts`.
      const LocalDateTime limit = add_seconds(frame_to, kDaySeconds).value_or(frame_to);
      // Start times that begin well before the window cannot reach it: the
      // generator may start at the period holding this time instead of
      // walking every period from DTSTART.
      const std::int64_t reach = std::max<std::int64_t>(duration, 0) + 2 * kDaySeconds;
      const std::optional<LocalDateTime> skip_before =
          add_seconds(to_start_frame(from, start, zone), -reach);
      starts = rrule_occurrences(*rule, s, until, limit, skip_before);
    } else {
      starts.push_back(s);
    }

    for (const Property& rdate : master->properties) {
      if (!iequals_ascii(rdate.name, "RDATE")) continue;
      const auto tzid = first_param_value(rdate, "TZID");
      const auto value_param = first_param_value(rdate, "VALUE");
      const bool period_list = value_param && iequals_ascii(*value_param, "PERIOD");
      std::size_t begin = 0;
      const std::string_view value = rdate.value;
      // `begin` equal to the size is still a piece, the empty one after a trailing comma, which
      // fails to parse and is dropped. The end is marked by size + 1, since size alone would not
      // stop the loop.
      while (begin <= value.size()) {
        const std::size_t comma = value.find(',', begin);
        const std::string_view piece =
            value.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                                : comma - begin);
        begin = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        const std::size_t slash = piece.find('/');
        tl::expected<DateValue, IcalError> read = tl::unexpected(IcalError{});
        // A period is start/end or start/duration, and only its start is used; the occurrence gets
        // the master's length. A slash marks a period even without VALUE=PERIOD, and a piece
        // declared as a period but lacking the slash is passed over.
        if (slash != std::string_view::npos || period_list) {
          if (slash == std::string_view::npos) continue;
          read = parse_date_value(piece.substr(0, slash), tzid, std::nullopt, own);
        } else {
          read = parse_date_value(piece, tzid, value_param, own);
        }
        if (!read || !near_window(read->wall_clock(), read->wall_clock(), earliest, latest)) continue;
        // Brought into the start's frame so that it can be sorted and compared with the rule's
        // starts: for a Berlin start, 20240501T080000Z becomes 10:00 and merges with a rule start
        // at that time.
        starts.push_back(to_start_frame(to_utc(*read, zone), start, zone));
      }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. The order also
    // means that when a limit ends the loop below, the earliest occurrences are the ones kept.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    // Two sets because EXDATE has two meanings here: a date removes every start on that day of the
    // start's clock, a time removes only the start at that exact instant. Comparing instants lets
    // an EXDATE in UTC match a start written with a TZID.
    std::set<date::year_month_day> excluded_dates;
    std::set<UtcDateTime> excluded_instants;
    for (const Property& exdate : master->properties) {
      if (!iequals_ascii(exdate.name, "EXDATE")) continue;
      const auto tzid = first_param_value(exdate, "TZID");
      const auto value_param = first_param_value(exdate, "VALUE");
      std::size_t begin = 0;
      const std::string_view value = exdate.value;
      while (begin <= value.size()) {
        const std::size_t comma = value.find(',', begin);
        const std::string_view piece = trim(value.substr(
            begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
        begin = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        const auto read = parse_date_value(piece, tzid, value_param, own);
        if (!read) continue;
        if (const auto* day = std::get_if<DateValue::Date>(&read->value)) {
          excluded_dates.insert(day->day);
        } else if (near_window(read->wall_clock(), read->wall_clock(), earliest, latest)) {
          excluded_instants.insert(to_utc(*read, zone));
        }
      }
    }

    const bool all_day = start.is_date();
    std::size_t text_bytes = 0;
    for (const LocalDateTime p : starts) {
      // Tested before adding, with a strict comparison, so the list can reach limits.occurrences +
      // 1 entries and the text can pass its limit by one occurrence.
      if (result.size() > limits.occurrences || text_bytes > limits.text_bytes) break;
      const UtcDateTime start_utc = frame_to_utc(p, start, zone);
      if (excluded_instants.count(start_utc) ||
          excluded_dates.count(date::year_month_day{date::floor<date::days>(p)})) {
        continue;
      }
      if (start_utc < earliest || start_utc >= latest) continue;
      const auto end_local = add_seconds(p, duration);
      if (!end_local) continue;
      // The end is converted on its own, not as start plus a fixed number of seconds. A shift from
      // 22:00 to 06:00 in Berlin on 2024-03-30 runs from 21:00Z to 04:00Z, seven hours, and still
      // ends at 06:00 on the clock.
      const UtcDateTime end_utc = not_before(frame_to_utc(*end_local, times->end, zone), start_utc, duration);
      // Matched as instants, so the RECURRENCE-ID may be in another zone or in UTC. It names the
      // original start, and the replacement itself is added by the loop over `overrides`, with its
      // own times.
      const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const Override& o) { return o.recurrence_id == start_utc; });
      if (overridden) continue;
      auto occurrence =
          build_occurrence({master, start_utc, end_utc, all_day, &rule_text, std::nullopt}, zone);
      if (occurrence && in_window(*occurrence, from, to)) {
        text_bytes += occurrence_text_bytes(*occurrence);
        result.push_back(std::move(*occurrence));
      }
    }
  }

  // With no master this falls back to the first override's RRULE, normally absent. It is read
  // outside the master block because overrides are listed even when the master's times cannot be
  // read.
  const std::optional<std::string> master_rule = first_rrule_text(find_master_component(components));
  for (const Override& override : overrides) {
    const auto override_times = component_times(*override.component, own);
    if (!override_times) continue;
    const UtcDateTime override_start = to_utc(override_times->start, zone);
    const UtcDateTime override_end = not_before(
        to_utc(override_times->end, zone), override_start,
        (override_times->end.wall_clock() - override_times->start.wall_clock()).count());
    auto occurrence = build_occurrence({override.component, override_start, override_end,
                                        override_times->start.is_date(), &master_rule,
                                        override.recurrence_id},
                                       zone);
    if (occurrence && in_window(*occurrence, from, to)) result.push_back(std::move(*occurrence));
  }

  // Overrides were appended after the series, so the list needs sorting again. The stable sort
  // leaves entries with the same start and UID in the order they were added, which keeps the
  // output the same from call to call.
  std::stable_sort(result.begin(), result.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start_utc != b.start_utc) return a.start_utc < b.start_utc;
    return a.uid < b.uid;
  });
  return result;
}

}  // namespace tarnelo::ical
