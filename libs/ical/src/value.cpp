// Dates, date-times, durations and zones.
#include "ical/value.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/time.hpp"

#include "ical/rrule.hpp"
#include "ical/text.hpp"

namespace tarnelo::ical {

using std::chrono::seconds;

// ------------------------------------------------------------- formatting

namespace {

void append_digits(std::string& out, long value, int width) {
  char buffer[16];
  int length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && length < 15);
  for (int i = length; i < width; ++i) out.push_back('0');
  while (length > 0) out.push_back(buffer[--length]);
}

void append_date(std::string& out, date::year_month_day day, bool dashes) {
  append_digits(out, static_cast<int>(day.year()), 4);
  if (dashes) out.push_back('-');
  append_digits(out, static_cast<unsigned>(day.month()), 2);
  if (dashes) out.push_back('-');
  append_digits(out, static_cast<unsigned>(day.day()), 2);
}

void append_time_of_day(std::string& out, seconds since_midnight) {
  const long total = static_cast<long>(since_midnight.count());
  append_digits(out, total / 3600, 2);
  append_digits(out, (total / 60) % 60, 2);
  append_digits(out, total % 60, 2);
}

}  // namespace

std::string format_date(date::year_month_day day) {
  std::string out;
  append_date(out, day, false);
  return out;
}

std::string format_local_date_time(LocalDateTime time) {
  const auto day = date::floor<date::days>(time);
  std::string out;
  append_date(out, date::year_month_day{day}, false);
  out.push_back('T');
  append_time_of_day(out, time - day);
  return out;
}

std::string format_utc_date_time(UtcDateTime time) {
  return format_local_date_time(LocalDateTime{time.time_since_epoch()}) + "Z";
}

std::optional<LocalDateTime> add_seconds(LocalDateTime time, std::int64_t amount) {
  const std::int64_t base = time.time_since_epoch().count();
  // Both bounds are far inside int64, so only the addition itself can wrap.
  if ((amount > 0 && base > std::numeric_limits<std::int64_t>::max() - amount) ||
      (amount < 0 && base < std::numeric_limits<std::int64_t>::min() - amount)) {
    return std::nullopt;
  }
  const LocalDateTime result{seconds{base + amount}};
  if (result < kMinLocalDateTime || result > kMaxLocalDateTime) return std::nullopt;
  return result;
}

std::optional<UtcDateTime> add_seconds(UtcDateTime time, std::int64_t amount) {
  const auto local = add_seconds(LocalDateTime{time.time_since_epoch()}, amount);
  if (!local) return std::nullopt;
  return UtcDateTime{local->time_since_epoch()};
}

LocalDateTime DateValue::wall_clock() const {
  return std::visit(
      [](const auto& v) -> LocalDateTime {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Date>) {
          return date::local_days{v.day} + seconds{0};
        } else if constexpr (std::is_same_v<T, Utc>) {
          return LocalDateTime{v.time.time_since_epoch()};
        } else {
          return v.time;
        }
      },
      value);
}

// ---------------------------------------------------------------- reading

namespace {

bool read_number(std::string_view text, int& out) {
  if (text.empty()) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// "%Y%m%d" over exactly 8 digits.
std::optional<date::year_month_day> read_compact_date(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 8 || !read_number(text.substr(0, 4), y) || !read_number(text.substr(4, 2), m) ||
      !read_number(text.substr(6, 2), d)) {
    return std::nullopt;
  }
  const date::year_month_day day{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!day.ok()) return std::nullopt;
  return day;
}

// "%Y%m%dT%H%M%S", or "%Y%m%dT%H%M" with seconds 0.
std::optional<LocalDateTime> read_compact_date_time(std::string_view text) {
  if ((text.size() != 15 && text.size() != 13) || text[8] != 'T') return std::nullopt;
  const auto day = read_compact_date(text.substr(0, 8));
  int h = 0, m = 0, s = 0;
  if (!day || !read_number(text.substr(9, 2), h) || !read_number(text.substr(11, 2), m)) {
    return std::nullopt;
  }
  if (text.size() == 15 && !read_number(text.substr(13, 2), s)) return std::nullopt;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return date::local_days{*day} + seconds{h * 3600 + m * 60 + s};
}

std::optional<Zone> lookup_zone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    const auto& zones = date::get_tzdb().zones;
    // The database keeps its zones sorted by name; should a build not, the
    // lookup still works, only slower.
    static const bool sorted = std::is_sorted(
        zones.begin(), zones.end(),
        [](const date::time_zone& a, const date::time_zone& b) { return a.name() < b.name(); });
    if (!sorted) {
      const auto it = std::find_if(zones.begin(), zones.end(),
                                   [&](const date::time_zone& zone) { return zone.name() == name; });
      if (it != zones.end()) return Zone{&*it, nullptr};
      return std::nullopt;
    }
    const auto it = std::lower_bound(
        zones.begin(), zones.end(), name,
        [](const date::time_zone& zone, std::string_view n) { return zone.name() < n; });
    if (it != zones.end() && it->name() == name) return Zone{&*it, nullptr};
  } catch (const std::exception&) {
    // No readable database: no zone.
  }
  return std::nullopt;
}

struct WindowsName {
  std::string_view windows;
  std::string_view iana;
};

constexpr std::array<WindowsName, 24> kWindowsZones{{
    {"Z", "UTC"},
    {"UTC", "UTC"},
    {"GMT", "UTC"},
    {"Coordinated Universal Time", "UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
}};


}  // namespace

// ------------------------------------------------------- object time zones

// One STANDARD or DAYLIGHT block: its first onset (a wall clock in the
// offset before it), the offsets on either side, and the later onsets.
struct Observance {
  LocalDateTime start;
  std::int64_t offset_from = 0;
  std::int64_t offset_to = 0;
  std::optional<RecurrenceRule> rule;
  std::vector<LocalDateTime> dates;  // RDATE, wall clocks like DTSTART
};

struct CustomZone {
  using Onsets = std::vector<std::pair<std::int64_t, std::int64_t>>;
  std::string tzid;
  std::vector<Observance> observances;
  std::vector<std::int64_t> offsets;  // every offset named, largest first
  // Every onset before kTableEnd as (instant, offset after it), sorted: times
  // before then are looked up, later ones worked out from the rules.
  Onsets onsets;
  // The onsets last worked out, for whole UTC years [from, to]: the times of
  // one view share one walk of the rules.
  struct Worked {
    std::int64_t from = 0;
    std::int64_t to = 0;
    Onsets onsets;
  };
  mutable std::mutex worked_mutex;
  mutable std::shared_ptr<const Worked> worked;
};

namespace {

// Bounds on what one VTIMEZONE may make every time reading do; real ones
// hold a handful of observances.
constexpr std::size_t kMaxObservances = 64;
constexpr std::size_t kMaxZoneDates = 400;

// "+0100", "-0800", "+013045" in seconds east of UTC.
std::optional<std::int64_t> read_utc_offset(std::string_view text) {
  text = trim(text);
  if ((text.size() != 5 && text.size() != 7) || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!read_number(text.substr(1, 2), h) || !read_number(text.substr(3, 2), m)) return std::nullopt;
  if (text.size() == 7 && !read_number(text.substr(5, 2), sec)) return std::nullopt;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  const std::int64_t value = h * 3600 + m * 60 + sec;
  return text[0] == '-' ? -value : value;
}

std::optional<Observance> read_observance(const Component& block) {
  const Property* start = find_property(block.properties, "DTSTART");
  const Property* from = find_property(block.properties, "TZOFFSETFROM");
  const Property* to = find_property(block.properties, "TZOFFSETTO");
  if (!start || !from || !to) return std::nullopt;
  const auto offset_from = read_utc_offset(from->value);
  const auto offset_to = read_utc_offset(to->value);
  const auto first = parse_date_value(trim(start->value), std::nullopt, std::nullopt);
  if (!offset_from || !offset_to || !first) return std::nullopt;
  Observance out{first->wall_clock(), *offset_from, *offset_to, std::nullopt, {}};
  for (const Property& property : block.properties) {
    if (property.name == "RRULE" && !out.rule) {
      // Zones change at most a few times a year: a finer rule is hostile
      // work for every time read, and is left out.
      if (auto rule = parse_rrule(property.value); rule && rule->freq == Frequency::Yearly) out.rule = std::move(*rule);
    } else if (property.name == "RDATE") {
      for (const auto& piece : split_text_list(property.value, ',')) {
        if (out.dates.size() >= kMaxZoneDates) break;
        const std::string head = piece.substr(0, piece.find('/'));
        if (auto date = parse_date_value(trim(head), std::nullopt, std::nullopt)) {
          // A UTC onset is turned into the wall clock it began at.
          if (const auto* utc = std::get_if<DateValue::Utc>(&date->value)) {
            out.dates.push_back(LocalDateTime{utc->time.time_since_epoch() + seconds{*offset_from}});
          } else {
            out.dates.push_back(date->wall_clock());
          }
        }
      }
    }
  }
  return out;
}

// UNTIL as a wall clock in the observance's frame (a UTC one in the offset
// before its onsets).
std::optional<LocalDateTime> until_local(const Observance& o) {
  if (!o.rule || !o.rule->until) return std::nullopt;
  if (const auto* utc = std::get_if<DateValue::Utc>(&o.rule->until->value)) {
    return LocalDateTime{utc->time.time_since_epoch() + seconds{o.offset_from}};
  }
  if (const auto* day = std::get_if<DateValue::Date>(&o.rule->until->value)) {
    return date::local_days{day->day} + seconds{86399};
  }
  return o.rule->until->wall_clock();
}

// 2101-01-01T00:00:00Z, and the year the table's rule onsets start from.
constexpr std::int64_t kTableEnd = 4133980800;
constexpr int kTableFirstYear = 1899;

void fill_onsets(CustomZone& zone) {
  const LocalDateTime first = date::local_days{date::year{kTableFirstYear} / 1 / 1} + seconds{0};
  for (Observance& o : zone.observances) {
    // A counted rule is a list of onsets: taken as dates, so that no later
    // lookup walks it from its first year again.
    if (o.rule && o.rule->count) {
      for (const LocalDateTime onset : rrule_occurrences(*o.rule, o.start, std::nullopt, kMaxLocalDateTime)) {
        if (o.dates.size() >= kMaxZoneDates) break;
        o.dates.push_back(onset);
      }
      o.rule.reset();
    }
    const auto add = [&](LocalDateTime local) {
      const std::int64_t at = local.time_since_epoch().count() - o.offset_from;
      if (at < kTableEnd) zone.onsets.emplace_back(at, o.offset_to);
    };
    add(o.start);
    for (const LocalDateTime date : o.dates) add(date);
    if (!o.rule) continue;
    const std::optional<LocalDateTime> until = until_local(o);
    const LocalDateTime limit{seconds{kTableEnd + o.offset_from}};
    for (const LocalDateTime onset : rrule_occurrences(*o.rule, o.start, until, limit, first)) add(onset);
  }
  std::sort(zone.onsets.begin(), zone.onsets.end());
}

using Onsets = CustomZone::Onsets;

// Every onset that can decide an instant in [lo, hi] that the table does not
// answer: each observance's own onsets up to hi, and its rule's from before
// lo (far enough back to hold the last one at or before it) up to hi, as
// (instant, offset after it), sorted. One walk per observance serves every
// instant of the span.
Onsets onsets_near(const CustomZone& zone, std::int64_t lo, std::int64_t hi) {
  Onsets out;
  for (const Observance& o : zone.observances) {
    const auto add = [&](LocalDateTime local) {
      const std::int64_t at = local.time_since_epoch().count() - o.offset_from;
      if (at <= hi) out.emplace_back(at, o.offset_to);
    };
    add(o.start);
    for (const LocalDateTime date : o.dates) add(date);
    if (!o.rule) continue;
    const std::optional<LocalDateTime> until = until_local(o);
    LocalDateTime end{seconds{hi + o.offset_from}};
    if (until && *until < end) end = *until;
    if (end <= o.start) continue;
    const LocalDateTime near = std::min(LocalDateTime{seconds{lo + o.offset_from}}, end);
    // A yearly rule has an onset within its interval, or skips a few years
    // (29 February, week 53): a second, longer look back covers those.
    const std::int64_t year = 366 * 86400;
    for (const std::int64_t years : {std::int64_t{o.rule->interval} + 1, 8 * (std::int64_t{o.rule->interval} + 1)}) {
      const auto skip = add_seconds(near, -years * year);
      const auto onsets = rrule_occurrences(*o.rule, o.start, until, end, skip);
      const bool reaches_back = onsets.size() > 1 && onsets[1] <= near;
      if (reaches_back || !skip || *skip <= o.start || years > std::int64_t{o.rule->interval} + 1) {
        for (std::size_t i = 1; i < onsets.size(); ++i) add(onsets[i]);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The offset in force at the instant by the onsets given; before every onset
// the zone keeps the offset the first one came from.
std::int64_t offset_by(const CustomZone& zone, const Onsets& onsets, std::int64_t utc) {
  const auto after = std::upper_bound(onsets.begin(), onsets.end(),
                                      std::pair<std::int64_t, std::int64_t>{utc, std::numeric_limits<std::int64_t>::max()});
  if (after != onsets.begin()) return std::prev(after)->second;
  const Observance* earliest = nullptr;
  for (const Observance& o : zone.observances) {
    if (!earliest || o.start - seconds{o.offset_from} < earliest->start - seconds{earliest->offset_from}) {
      earliest = &o;
    }
  }
  return earliest ? earliest->offset_from : 0;
}

// The table's answer for an instant before its end that has an onset before it.
std::optional<std::int64_t> table_offset(const CustomZone& zone, std::int64_t utc) {
  if (utc >= kTableEnd) return std::nullopt;
  const auto after = std::upper_bound(zone.onsets.begin(), zone.onsets.end(),
                                      std::pair<std::int64_t, std::int64_t>{utc, std::numeric_limits<std::int64_t>::max()});
  if (after == zone.onsets.begin()) return std::nullopt;
  return std::prev(after)->second;
}

// onsets_near for the whole UTC years that hold lo and hi, kept in the zone.
std::shared_ptr<const CustomZone::Worked> worked_onsets(const CustomZone& zone, std::int64_t lo, std::int64_t hi) {
  {
    std::lock_guard lock(zone.worked_mutex);
    if (zone.worked && zone.worked->from <= lo && hi <= zone.worked->to) return zone.worked;
  }
  const auto year_of = [](std::int64_t utc) {
    return date::year_month_day{date::floor<date::days>(UtcDateTime{seconds{utc}})}.year();
  };
  // A year either side: a view's times around a new year stay in one span.
  const auto instant = [](date::year_month_day day) {
    return std::chrono::duration_cast<seconds>(date::sys_days{day}.time_since_epoch()).count();
  };
  const std::int64_t from = instant((year_of(lo) - date::years{1}) / 1 / 1);
  const std::int64_t to = instant((year_of(hi) + date::years{2}) / 1 / 1) - 1;
  auto made = std::make_shared<const CustomZone::Worked>(CustomZone::Worked{from, to, onsets_near(zone, from, to)});
  std::lock_guard lock(zone.worked_mutex);
  zone.worked = made;
  return made;
}

std::int64_t custom_offset(const CustomZone& zone, std::int64_t utc) {
  if (const auto offset = table_offset(zone, utc)) return *offset;
  return offset_by(zone, worked_onsets(zone, utc, utc)->onsets, utc);
}

UtcDateTime custom_local_to_utc(const CustomZone& zone, LocalDateTime local) {
  const std::int64_t wall = local.time_since_epoch().count();
  if (zone.offsets.empty()) return UtcDateTime{seconds{wall}};
  // The instants this wall clock can be lie between these two.
  const std::int64_t lo = wall - zone.offsets.front();
  const std::int64_t hi = wall - zone.offsets.back();
  std::shared_ptr<const CustomZone::Worked> near;
  const auto offset_at = [&](std::int64_t utc) {
    if (const auto offset = table_offset(zone, utc)) return *offset;
    if (!near) near = worked_onsets(zone, lo, hi);
    return offset_by(zone, near->onsets, utc);
  };
  // Largest offset first: in an overlap it gives the earlier instant.
  for (const std::int64_t offset : zone.offsets) {
    if (offset_at(wall - offset) == offset) return UtcDateTime{seconds{wall - offset}};
  }
  // In a gap: the offset in force before it, which moves the time forward.
  return UtcDateTime{seconds{wall - offset_at(lo)}};
}

}  // namespace

ObjectZones object_zones(const std::vector<Component>& components) {
  ObjectZones zones;
  for (const Component& component : components) {
    if (component.name != "VTIMEZONE") continue;
    const Property* tzid = find_property(component.properties, "TZID");
    if (!tzid) continue;
    auto zone = std::make_shared<CustomZone>();
    zone->tzid = std::string(trim(tzid->value));
    for (const Component& block : component.components) {
      if (block.name != "STANDARD" && block.name != "DAYLIGHT") continue;
      if (zone->observances.size() >= kMaxObservances) break;
      if (auto observance = read_observance(block)) {
        zone->offsets.push_back(observance->offset_from);
        zone->offsets.push_back(observance->offset_to);
        zone->observances.push_back(std::move(*observance));
      }
    }
    if (zone->observances.empty() || zone->tzid.empty()) continue;
    fill_onsets(*zone);
    std::sort(zone->offsets.begin(), zone->offsets.end(), std::greater<>());
    zone->offsets.erase(std::unique(zone->offsets.begin(), zone->offsets.end()), zone->offsets.end());
    const std::string key = zone->tzid;
    zones.emplace(key, Zone{nullptr, std::move(zone)});
  }
  return zones;
}

std::optional<Zone> resolve_tzid(std::string_view tzid, const ObjectZones* own) {
  if (auto zone = windows_zone_to_iana(tzid)) return zone;
  if (!own) return std::nullopt;
  std::string_view text = trim(tzid);
  if (const auto it = own->find(text); it != own->end()) return it->second;
  // Quotes belong to the parameter syntax, not to the name.
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (const auto it = own->find(text); it != own->end()) return it->second;
  return std::nullopt;
}

std::string_view Zone::name() const {
  if (custom) return custom->tzid;
  return tz ? std::string_view(tz->name()) : std::string_view();
}

tl::expected<DateValue, IcalError> parse_date_value(std::string_view text,
                                                    std::optional<std::string_view> tzid,
                                                    std::optional<std::string_view> value_param,
                                                    const ObjectZones* own) {
  const auto fail = [&] {
    return tl::unexpected(IcalError::value("bad date or date-time " + std::string(text)));
  };
  if ((value_param && iequals_ascii(*value_param, "DATE")) || text.size() == 8) {
    const auto day = read_compact_date(text);
    if (!day) return fail();
    return DateValue{DateValue::Date{*day}};
  }
  std::string_view rest = text;
  const bool utc = !rest.empty() && (rest.back() == 'Z' || rest.back() == 'z');
  if (utc) rest.remove_suffix(1);
  const auto local = read_compact_date_time(rest);
  if (!local) return fail();
  if (utc) return DateValue{DateValue::Utc{UtcDateTime{local->time_since_epoch()}}};
  if (tzid) {
    if (const auto zone = resolve_tzid(*tzid, own)) {
      return DateValue{DateValue::Zoned{*local, *zone}};
    }
  }
  return DateValue{DateValue::Floating{*local}};
}

tl::expected<DateValue, IcalError> parse_datetime_property(const Property& property, const ObjectZones* own) {
  return parse_date_value(trim(property.value), first_param_value(property, "TZID"),
                          first_param_value(property, "VALUE"), own);
}

std::optional<Zone> windows_zone_to_iana(std::string_view name) {
  std::string_view text = trim(name);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);

  if (auto zone = lookup_zone(text)) return zone;

  // Path-like names ("/zones/2005/America/New_York"): try ever shorter tails.
  std::vector<std::size_t> slashes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') slashes.push_back(i);
  }
  for (const std::size_t slash : slashes) {
    if (auto zone = lookup_zone(text.substr(slash + 1))) return zone;
  }

  for (const auto& entry : kWindowsZones) {
    if (entry.windows == text) return lookup_zone(entry.iana);
  }
  return std::nullopt;
}

// ------------------------------------------------------ rules past 2037

// The zoneinfo files list transitions up to 2037 and carry the rule for the
// years after in a POSIX TZ footer ("CET-1CEST,M3.5.0,M10.5.0/3"), which the
// date library does not read: past the last listed transition it keeps the
// last offset for ever. The footer is read here and applies from the last
// listed transition on.
namespace {

struct PosixDate {
  char kind = 'M';  // 'M' month.week.weekday, 'J' 1-365 without Feb 29, 'N' 0-365
  int month = 0, week = 0, weekday = 0, day = 0;
  std::int64_t time = 7200;  // local time of the change, seconds
};

struct ZoneTail {
  UtcDateTime last_transition{};
  bool has_rule = false;
  std::int64_t std_offset = 0;  // seconds east of UTC
  std::int64_t dst_offset = 0;
  PosixDate start, end;  // when the DST offset starts and ends
};

class PosixReader {
 public:
  explicit PosixReader(std::string_view text) : text_(text) {}

  bool name() {
    if (at('<')) {
      const auto close = text_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      pos_ = close + 1;
      return true;
    }
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                                   (text_[pos_] >= 'a' && text_[pos_] <= 'z'))) {
      ++pos_;
    }
    return pos_ - begin >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool time(std::int64_t& out) {
    bool negative = false;
    if (at('+')) {
      ++pos_;
    } else if (at('-')) {
      negative = true;
      ++pos_;
    }
    std::int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (!at(':')) break;
        ++pos_;
      }
      if (!number(parts[i])) return false;
    }
    out = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (negative) out = -out;
    return true;
  }
  bool rule(PosixDate& out) {
    if (at('M')) {
      ++pos_;
      std::int64_t m = 0, w = 0, d = 0;
      if (!number(m) || !skip('.') || !number(w) || !skip('.') || !number(d)) return false;
      if (m < 1 || m > 12 || w < 1 || w > 5 || d > 6) return false;
      out = PosixDate{'M', static_cast<int>(m), static_cast<int>(w), static_cast<int>(d), 0, 7200};
    } else {
      const char kind = at('J') ? 'J' : 'N';
      if (kind == 'J') ++pos_;
      std::int64_t n = 0;
      if (!number(n) || n > 365 || (kind == 'J' && n < 1)) return false;
      out = PosixDate{kind, 0, 0, 0, static_cast<int>(n), 7200};
    }
    if (at('/')) {
      ++pos_;
      if (!time(out.time)) return false;
    }
    return true;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool skip(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  bool done() const { return pos_ == text_.size(); }

 private:
  bool number(std::int64_t& out) {
    const std::size_t begin = pos_;
    out = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - begin < 4) {
      out = out * 10 + (text_[pos_++] - '0');
    }
    return pos_ > begin;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads "std offset dst [offset],start[/time],end[/time]"; false for a zone
// without daylight saving or a footer this reader does not know.
bool read_posix_rule(std::string_view text, ZoneTail& tail) {
  PosixReader reader(text);
  std::int64_t std_west = 0;
  if (!reader.name() || !reader.time(std_west) || reader.done()) return false;
  tail.std_offset = -std_west;
  if (!reader.name()) return false;
  tail.dst_offset = tail.std_offset + 3600;
  if (!reader.at(',')) {
    std::int64_t dst_west = 0;
    if (!reader.time(dst_west)) return false;
    tail.dst_offset = -dst_west;
  }
  return reader.skip(',') && reader.rule(tail.start) && reader.skip(',') && reader.rule(tail.end) &&
         reader.done();
}

ZoneTail load_tail(const date::time_zone* tz) {
  ZoneTail tail;
  try {
    tail.last_transition = tz->get_info(kMaxDateTime).begin;
  } catch (const std::exception&) {
    return tail;
  }
  std::ifstream file("/usr/share/zoneinfo/" + std::string(tz->name()), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // TZif version 2 and later end in "\n<footer>\n".
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') {
    return tail;
  }
  const std::size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return tail;
  tail.has_rule = read_posix_rule(std::string_view(data).substr(open + 1, data.size() - open - 2), tail);
  return tail;
}

const ZoneTail& zone_tail(const date::time_zone* tz) {
  // Each thread keeps its own copy of what it has read: no lock on the way.
  thread_local std::unordered_map<const date::time_zone*, ZoneTail> cache;
  auto it = cache.find(tz);
  if (it == cache.end()) it = cache.emplace(tz, load_tail(tz)).first;
  return it->second;
}

// The local time of a change in the given year, in seconds since 1970.
std::int64_t posix_change(const PosixDate& rule, int year) {
  using namespace date;
  sys_days day{};
  if (rule.kind == 'M') {
    const auto month = date::month{static_cast<unsigned>(rule.month)};
    const auto weekday = date::weekday{static_cast<unsigned>(rule.weekday)};
    if (rule.week == 5) {
      day = sys_days{date::year{year} / month / weekday[date::last]};
    } else {
      day = sys_days{date::year{year} / month / weekday[static_cast<unsigned>(rule.week)]};
    }
  } else {
    int ordinal = rule.day;  // zero-based day of the year
    if (rule.kind == 'J') ordinal = rule.day - 1 + (date::year{year}.is_leap() && rule.day >= 60 ? 1 : 0);
    day = sys_days{date::year{year} / 1 / 1} + days{ordinal};
  }
  return std::int64_t{day.time_since_epoch().count()} * 86400 + rule.time;
}

std::int64_t posix_offset(const ZoneTail& tail, std::int64_t utc) {
  const int year = static_cast<int>(
      date::year_month_day{date::floor<date::days>(UtcDateTime{seconds{utc + tail.std_offset}})}.year());
  // Each change happens at a local time read in the offset in force before it.
  const std::int64_t start = posix_change(tail.start, year) - tail.std_offset;
  const std::int64_t end = posix_change(tail.end, year) - tail.dst_offset;
  const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? tail.dst_offset : tail.std_offset;
}

bool past_listed_transitions(const ZoneTail& tail, std::int64_t utc) {
  // A day's margin keeps the listed transitions in charge near their end.
  return tail.has_rule && utc > tail.last_transition.time_since_epoch().count() + 86400;
}

}  // namespace

UtcDateTime zone_local_to_utc(const Zone& zone, LocalDateTime local) {
  if (zone.custom) return custom_local_to_utc(*zone.custom, local);
  if (!zone.tz) return UtcDateTime{local.time_since_epoch()};
  LocalDateTime attempt = local;
  try {
    const ZoneTail& tail = zone_tail(zone.tz);
    for (int round = 0; round < 2; ++round) {
      const std::int64_t wall = attempt.time_since_epoch().count();
      if (past_listed_transitions(tail, wall - std::max(tail.std_offset, tail.dst_offset))) {
        // Of the two offsets, those that give back this wall clock; the
        // larger one first, since it gives the earlier instant.
        const std::int64_t first = std::max(tail.std_offset, tail.dst_offset);
        const std::int64_t second = std::min(tail.std_offset, tail.dst_offset);
        for (const std::int64_t offset : {first, second}) {
          if (posix_offset(tail, wall - offset) == offset) return UtcDateTime{seconds{wall - offset}};
        }
      } else {
        const auto info = zone.tz->get_info(attempt);
        // unique: the one offset; ambiguous: the offset in force before the
        // change, which gives the earlier instant.
        if (info.result != date::local_info::nonexistent) {
          return UtcDateTime{attempt.time_since_epoch() - info.first.offset};
        }
      }
      attempt += std::chrono::hours{1};
    }
  } catch (const std::exception&) {
    // Outside what the database can answer: fall through.
  }
  return UtcDateTime{local.time_since_epoch()};
}

LocalDateTime utc_to_zone_local(const Zone& zone, UtcDateTime utc) {
  if (zone.custom) {
    const std::int64_t t = utc.time_since_epoch().count();
    return LocalDateTime{seconds{t + custom_offset(*zone.custom, t)}};
  }
  if (!zone.tz) return LocalDateTime{utc.time_since_epoch()};
  try {
    const ZoneTail& tail = zone_tail(zone.tz);
    const std::int64_t t = utc.time_since_epoch().count();
    if (past_listed_transitions(tail, t)) return LocalDateTime{seconds{t + posix_offset(tail, t)}};
    const auto info = zone.tz->get_info(utc);
    return LocalDateTime{utc.time_since_epoch() + info.offset};
  } catch (const std::exception&) {
    return LocalDateTime{utc.time_since_epoch()};
  }
}

tl::expected<Duration, IcalError> parse_duration(std::string_view text) {
  const auto fail = [&] {
    return tl::unexpected(IcalError::value("bad duration " + std::string(text)));
  };
  const std::string_view t = trim(text);
  if (t.empty()) return fail();
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    ++i;
  }
  if (i >= t.size() || (t[i] != 'P' && t[i] != 'p')) return fail();
  ++i;

  std::string digits;
  bool time_part = false;
  bool any = false;
  std::int64_t total = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    if (c == 'T' || c == 't') {
      time_part = true;
      continue;
    }
    if (digits.empty()) return fail();
    std::int64_t number = 0;
    for (const char d : digits) {
      if (number > (std::numeric_limits<std::int64_t>::max() - (d - '0')) / 10) return fail();
      number = number * 10 + (d - '0');
    }
    std::int64_t unit = 0;
    switch (c) {
      case 'W': case 'w': unit = time_part ? 0 : 604800; break;
      case 'D': case 'd': unit = time_part ? 0 : 86400; break;
      case 'H': case 'h': unit = time_part ? 3600 : 0; break;
      case 'M': case 'm': unit = time_part ? 60 : 0; break;
      case 'S': case 's': unit = time_part ? 1 : 0; break;
      default: unit = 0;
    }
    if (unit == 0) return fail();
    // Amounts and totals beyond the duration type's range are refused like
    // any other bad duration.
    if (number > kMaxDurationSeconds / unit) return fail();
    total += number * unit;
    if (total > kMaxDurationSeconds) return fail();
    digits.clear();
    any = true;
  }
  if (!any || !digits.empty()) return fail();
  return Duration{negative ? -total : total};
}

Property date_property(std::string_view name, const DateValue& value) {
  return std::visit(
      [&](const auto& v) -> Property {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DateValue::Date>) {
          return with_param(new_property(name, format_date(v.day)), "VALUE", "DATE");
        } else if constexpr (std::is_same_v<T, DateValue::Floating>) {
          return new_property(name, format_local_date_time(v.time));
        } else if constexpr (std::is_same_v<T, DateValue::Utc>) {
          return new_property(name, format_utc_date_time(v.time));
        } else {
          return with_param(new_property(name, format_local_date_time(v.time)), "TZID",
                            std::string(v.zone.name()));
        }
      },
      value.value);
}

std::string json_date_text(const EventTime& time) {
  if (const auto* day = std::get_if<EventTime::Date>(&time.value)) {
    std::string out;
    append_date(out, day->day, true);
    return out;
  }
  const UtcDateTime instant = std::get<EventTime::Utc>(time.value).time;
  const auto day = date::floor<date::days>(instant);
  std::string out;
  append_date(out, date::year_month_day{day}, true);
  const long total = static_cast<long>((instant - day).count());
  out.push_back('T');
  append_digits(out, total / 3600, 2);
  out.push_back(':');
  append_digits(out, (total / 60) % 60, 2);
  out.push_back(':');
  append_digits(out, total % 60, 2);
  out.push_back('Z');
  return out;
}

tl::expected<EventTime, IcalError> parse_event_time(std::string_view text, bool all_day) {
  const auto fail = [&] {
    return tl::unexpected(IcalError::value("bad time " + std::string(text) +
                                           ": RFC 3339, or YYYY-MM-DD for all-day"));
  };
  if (all_day) {
    if (text.size() < 10) return fail();
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return fail();
    const std::string_view head = text.substr(0, 10);
    if (head[4] != '-' || head[7] != '-') return fail();
    std::string compact;
    compact.append(head.substr(0, 4)).append(head.substr(5, 2)).append(head.substr(8, 2));
    const auto day = read_compact_date(compact);
    if (!day) return fail();
    return EventTime{EventTime::Date{*day}};
  }
  // Whole seconds and the fraction apart: every year a calendar holds fits.
  const auto instant = base::parse_rfc3339_instant(text);
  if (!instant || instant->whole < kMinDateTime || instant->whole > kMaxDateTime) return fail();
  return EventTime{EventTime::Utc{UtcDateTime{instant->whole}, instant->fraction}};
}

// ------------------------------------------------------ writing VTIMEZONE

namespace {

std::string offset_text(std::int64_t offset) {
  std::string out = offset < 0 ? "-" : "+";
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  append_digits(out, static_cast<long>(magnitude / 3600), 2);
  append_digits(out, static_cast<long>((magnitude / 60) % 60), 2);
  if (magnitude % 60 != 0) append_digits(out, static_cast<long>(magnitude % 60), 2);
  return out;
}

Component observance(bool daylight, LocalDateTime start, std::int64_t from, std::int64_t to,
                     std::string_view abbreviation, std::optional<std::string> rule) {
  Component block{daylight ? "DAYLIGHT" : "STANDARD", {}, {}};
  block.properties.push_back(new_property("DTSTART", format_local_date_time(start)));
  if (rule) block.properties.push_back(new_property("RRULE", std::move(*rule)));
  block.properties.push_back(new_property("TZOFFSETFROM", offset_text(from)));
  block.properties.push_back(new_property("TZOFFSETTO", offset_text(to)));
  if (!abbreviation.empty() && abbreviation.front() != '+' && abbreviation.front() != '-') {
    block.properties.push_back(new_property("TZNAME", escape_text(abbreviation)));
  }
  return block;
}

// "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU" for a POSIX M rule; none for others.
std::optional<std::string> yearly_rule(const PosixDate& change) {
  static constexpr std::array<std::string_view, 7> kDays{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  if (change.kind != 'M' || change.time < 0 || change.time >= 86400) return std::nullopt;
  return "FREQ=YEARLY;BYMONTH=" + std::to_string(change.month) +
         ";BYDAY=" + (change.week == 5 ? std::string("-1") : std::to_string(change.week)) +
         std::string(kDays[static_cast<std::size_t>(change.weekday)]);
}

int year_of(std::int64_t utc) {
  return static_cast<int>(date::year_month_day{date::floor<date::days>(UtcDateTime{seconds{utc}})}.year());
}

}  // namespace

Component vtimezone_component(const Zone& zone, UtcDateTime from) {
  Component out{"VTIMEZONE", {}, {}};
  out.properties.push_back(new_property("TZID", std::string(zone.name())));
  if (!zone.tz) return out;
  constexpr std::int64_t kEpoch1970 = 0;
  const std::int64_t begin = std::max<std::int64_t>(from.time_since_epoch().count(), kEpoch1970);
  try {
    const ZoneTail& tail = zone_tail(zone.tz);
    const auto start_rule = yearly_rule(tail.start);
    const auto end_rule = yearly_rule(tail.end);
    const std::int64_t last_listed = tail.last_transition.time_since_epoch().count();
    // The first year from which every change is the rule's.
    std::optional<int> rule_from;
    if (tail.has_rule && start_rule && end_rule) {
      const auto matches = [&](std::int64_t at, std::int64_t offset) {
        if (at > last_listed) return true;
        const auto info = zone.tz->get_info(UtcDateTime{seconds{at}});
        return info.begin.time_since_epoch().count() == at && info.offset.count() == offset;
      };
      for (int year = year_of(last_listed) + 1; year >= year_of(begin) - 1; --year) {
        const std::int64_t to_dst = posix_change(tail.start, year) - tail.std_offset;
        const std::int64_t to_std = posix_change(tail.end, year) - tail.dst_offset;
        if (!matches(to_dst, tail.dst_offset) || !matches(to_std, tail.std_offset)) break;
        rule_from = year;
      }
    }
    // Single onsets from the period holding `from` up to the rule's first
    // onset (to the end of the list when there is no rule).
    const std::int64_t singles_end =
        rule_from ? posix_change(tail.start, *rule_from) - tail.std_offset : last_listed + 1;
    auto info = zone.tz->get_info(UtcDateTime{seconds{begin}});
    for (int guard = 0; guard < 400; ++guard) {
      const std::int64_t at = info.begin.time_since_epoch().count();
      if (at >= singles_end) break;
      std::int64_t before = info.offset.count();
      if (at > kMinDateTime.time_since_epoch().count()) {
        before = zone.tz->get_info(UtcDateTime{seconds{at - 1}}).offset.count();
      }
      // A period that began long before the object needs no older onset.
      const std::int64_t onset = std::max(at, begin - 366 * 86400);
      out.components.push_back(observance(info.save != std::chrono::minutes{0}, LocalDateTime{seconds{onset + before}},
                                          before, info.offset.count(), info.abbrev, std::nullopt));
      const std::int64_t next = info.end.time_since_epoch().count();
      if (next >= kMaxDateTime.time_since_epoch().count() || next >= singles_end) break;
      info = zone.tz->get_info(UtcDateTime{seconds{next}});
    }
    if (rule_from) {
      const std::int64_t to_dst = posix_change(tail.start, *rule_from);
      const std::int64_t to_std = posix_change(tail.end, *rule_from);
      const auto dst_info = zone.tz->get_info(UtcDateTime{seconds{to_dst - tail.std_offset}});
      const auto std_info = zone.tz->get_info(UtcDateTime{seconds{to_std - tail.dst_offset}});
      out.components.push_back(observance(true, LocalDateTime{seconds{to_dst}}, tail.std_offset, tail.dst_offset,
                                          dst_info.abbrev, start_rule));
      out.components.push_back(observance(false, LocalDateTime{seconds{to_std}}, tail.dst_offset,
                                          tail.std_offset, std_info.abbrev, end_rule));
    }
  } catch (const std::exception&) {
    // No readable database: the TZID alone.
  }
  return out;
}

}  // namespace tarnelo::ical
