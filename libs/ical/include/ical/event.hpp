// Calendar objects: writing events, checking and rewriting a stored object,
// and expanding it into its occurrences inside a time window.
//
// A calendar object is one .ics file holding one VCALENDAR whose VEVENT,
// VTODO or VJOURNAL components ("event-like") share one UID. The master (the
// first event-like component without RECURRENCE-ID) carries the times and the
// recurrence (RRULE, RDATE, EXDATE); the others override single occurrences:
//
//   BEGIN:VCALENDAR
//   BEGIN:VEVENT               master   DTSTART;TZID=Europe/Berlin:…T090000
//   RRULE:FREQ=WEEKLY                   every week at 09:00 Berlin time
//   EXDATE;VALUE=DATE:…                 minus that day
//   END:VEVENT
//   BEGIN:VEVENT               override RECURRENCE-ID names the occurrence
//   RECURRENCE-ID:…                     it replaces; its own DTSTART applies
//   END:VEVENT
//   END:VCALENDAR
//
// Writing keeps what it does not set: refreshing a VEVENT replaces only the
// fields it owns, so ATTENDEE, X- properties, overrides and VTIMEZONEs come
// back byte for byte. New events carry PRODID "-//Tarnelo//Tarnelo//EN".
//
// Expansion never fails: a value that does not read drops only what depends
// on it. Its work is bounded by the recurrence bounds plus the RDATE values.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ical/error.hpp"
#include "ical/line.hpp"
#include "ical/value.hpp"

namespace tarnelo::ical {

// One reminder: minutes before the event's start (negative: after it).
struct AlarmFields {
  std::string action;  // DISPLAY, AUDIO or EMAIL (any case, blanks allowed)
  std::int64_t trigger_minutes = 0;
  bool operator==(const AlarmFields&) const = default;
};

// One event as the calendar commands pass it.
struct EventFields {
  std::string summary;
  EventTime start;
  EventTime end;  // of the same kind as start
  std::optional<std::string> rrule;  // stored byte for byte when given
  std::optional<std::string> location;
  std::optional<std::string> description;
  // Absent keeps the event's alarms; a list, even empty, replaces them.
  std::optional<std::vector<AlarmFields>> alarms;
  // How a timed start or end is written. A property that holds a TZID the
  // object resolves, or a floating time, keeps its form: the instant is
  // written as that zone's wall clock (floating ones in `floating_zone`, the
  // calendar's zone; UTC when none). Without such a form (a new event, an
  // all-day one made timed) it is written in `zone` with its TZID, else in
  // UTC; so is a UTC time of an event that had no RRULE or RDATE and is given
  // a rule now (a new series). A series keeps its wall-clock hour across
  // daylight saving only in a zone.
  std::optional<Zone> zone;
  std::optional<Zone> floating_zone;
};

// A complete new calendar object for the event (CR LF, folded at 75 octets),
// with a VTIMEZONE for a database zone it names in a TZID.
tl::expected<std::string, IcalError> write_vcalendar(std::string_view uid,
                                                     const EventFields& fields,
                                                     UtcDateTime stamp);
// Fills or refreshes a VEVENT (or VTODO: its end is DUE, never DTEND) from
// the fields; `own` resolves the TZIDs the component holds. On failure some
// properties may already have changed: discard the component then.
tl::expected<void, IcalError> apply_event_fields(Component& event, const EventFields& fields,
                                                 UtcDateTime stamp, const ObjectZones* own = nullptr);
// A VALARM for one reminder; Value "alarm action {}: DISPLAY, AUDIO or EMAIL"
// for another action.
tl::expected<Component, IcalError> alarm_component(const AlarmFields& alarm,
                                                   std::string_view summary);

struct ComponentTimes {
  DateValue start;
  DateValue end;  // its kind and zone can differ from the start's
};

struct Occurrence {
  std::string uid;
  std::string component;  // VEVENT, VTODO or VJOURNAL
  std::string summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  // The master's first RRULE value as stored, on every occurrence of the
  // object (overrides too), even when it does not read.
  std::optional<std::string> rrule;
  EventTime start;  // dates for all-day occurrences, instants otherwise
  EventTime end;
  UtcDateTime start_utc;
  UtcDateTime end_utc;
  bool all_day = false;
  std::optional<UtcDateTime> recurrence_id;  // overrides only
  std::vector<AlarmFields> alarms;
};

// Reads one calendar file and checks the object rules: Invalid
// "expected one VCALENDAR", "no VEVENT, VTODO or VJOURNAL", "missing UID",
// "components with different UIDs"; the reader's Syntax errors pass through.
tl::expected<Component, IcalError> parse_calendar_object(std::string_view text);

// The unescaped UID of the first event-like component ("" when it has none).
std::string component_uid(const std::vector<Component>& components);
// The first event-like component without RECURRENCE-ID; when all have one,
// the first event-like component; nullptr when there is none.
const Component* find_master_component(const std::vector<Component>& components);
// The same without the fallback.
Component* find_master_component_mut(std::vector<Component>& components);
// The object's text with its master rewritten from the fields and its
// SEQUENCE raised; everything else as read, plus a VTIMEZONE for a database
// zone the master now names and the object did not define. Invalid "no
// master component".
tl::expected<std::string, IcalError> replace_master_component(const EventFields& fields,
                                                              std::string_view text,
                                                              UtcDateTime now);

// Start (DTSTART, else DUE) and end (DTEND, DUE, DURATION, else the start or
// the next day for a date) of an event-like component; none without a start.
// TZIDs resolve through `own` (object_zones of the object) when given.
std::optional<ComponentTimes> component_times(const Component& component, const ObjectZones* own = nullptr);

// The occurrences of the object that overlap the half-open window [from, to)
// (zero-length ones: from <= start < to), ordered by start_utc, then uid.
// Floating and date times are read in `zone` (UTC when none); TZIDs through
// the object's own VTIMEZONEs where the database does not know them. An
// occurrence never ends before it starts: a start moved forward out of a
// spring-forward gap takes its end along.
//
// Every occurrence of the master carries copies of its texts, so one small
// rule can make thousands of copies of a long description. A caller that
// keeps only the earliest occurrences bounds what is built: the master's
// occurrences stop once more than `occurrences` of them, or more than
// `text_bytes` of their texts (occurrence_text_bytes), are in the list. What
// is built is the earliest of them; being over a bound tells the caller that
// the list was cut.
struct ExpandLimits {
  std::size_t occurrences = SIZE_MAX;
  std::size_t text_bytes = SIZE_MAX;
};
std::vector<Occurrence> expand_occurrences(const std::vector<Component>& components,
                                           UtcDateTime from, UtcDateTime to,
                                           const std::optional<Zone>& zone, const ExpandLimits& limits = {});
// The bytes of the texts an occurrence carries (ids, summary, location,
// description, rule, alarm actions).
std::size_t occurrence_text_bytes(const Occurrence& occurrence);

}  // namespace tarnelo::ical
