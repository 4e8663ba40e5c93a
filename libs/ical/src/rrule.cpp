// Recurrence rules: reading RRULE values and generating start times.
#include "ical/rrule.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "ical/text.hpp"
#include "rrule_internal.hpp"

namespace tarnelo::ical {

using std::chrono::seconds;

// ---------------------------------------------------------------- reading

namespace {

// The value as a quoted string literal for error messages: backslash and
// double quote escaped, \0 \t \r \n, other control characters as \u{hex}
// and bytes that are not UTF-8 as \x{hex}.
std::string quote_value(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t length = 0;
    const char32_t c = utf8_decode(value, pos, length);
    // U+FFFD can stand for a malformed byte or be a real character in the text. Only the real one
    // is spelled EF BF BD, so comparing the source bytes tells the two apart.
    const bool stray = c == 0xFFFD && value.substr(pos, length) != "\xEF\xBF\xBD";
    char buffer[16];
    if (stray) {
      std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned char>(value[pos]));
      out += buffer;
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == 0) {
      out += "\\0";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(value.substr(pos, length));
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

// Wraps the error so that parse_rrule can return it directly from each failing branch.
tl::unexpected<IcalError> rule_error(std::string_view reason, std::string_view value) {
  return tl::unexpected(detail::rrule_error(reason, value));
}

// Accepts one leading plus and then digits only, and writes out only on success. +7 gives 7; -1
// and an empty string fail.
bool parse_unsigned(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow;
    // 4294967296 is the first number refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool parse_signed(std::string_view text, std::int32_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Lets 2147483648 through for now, because it is valid with a minus sign. The check after the
    // sign is applied refuses the positive form.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

// Reads a comma-separated list, trimming each piece. An empty piece fails, so an empty value, 1,,2
// and 1, are all refused. After a failure out may hold the numbers read so far, which does no harm
// because parse_rrule then gives up the whole rule.
template <typename T, typename Parse>
bool parse_list(std::string_view value, std::vector<T>& out, Parse parse) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                 : comma - start));
    T number{};
    if (piece.empty() || !parse(piece, number)) return false;
    out.push_back(number);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::optional<Weekday> parse_weekday(std::string_view code) {
  // The index is cast to Weekday, so this order must match the enumerators. It must also match
  // weekday_of, where 0 is Monday, since both numberings meet in the weekday masks.
  static constexpr std::array<std::string_view, 7> kCodes{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (iequals_ascii(code, kCodes[i])) return static_cast<Weekday>(i);
  }
  return std::nullopt;
}

std::optional<Frequency> parse_frequency(std::string_view text) {
  // The index is cast to Frequency, so the order of the words must follow the enumerators.
  static constexpr std::array<std::string_view, 7> kWords{
      "SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  const std::string upper = ascii_upper(text);
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (upper == kWords[i]) return static_cast<Frequency>(i);
  }
  return std::nullopt;
}

// A zero ordinal has its own outcome so that parse_rrule can report it with its own message.
enum class ByDayOutcome { Ok, Bad, ZeroOrdinal };

// The last two bytes of a piece are the weekday and whatever precedes them is the ordinal: -1FR
// gives ordinal -1 with Friday, while MO has no ordinal and means each Monday.
ByDayOutcome parse_by_day(std::string_view value, std::vector<WeekdayNum>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                 : comma - start));
    if (piece.size() < 2) return ByDayOutcome::Bad;
    const auto weekday = parse_weekday(piece.substr(piece.size() - 2));
    if (!weekday) return ByDayOutcome::Bad;
    WeekdayNum entry;
    entry.weekday = *weekday;
    std::string_view ordinal = piece.substr(0, piece.size() - 2);
    if (!ordinal.empty()) {
      while (!ordinal.empty() && ordinal.front() == '+') ordinal.remove_prefix(1);
      std::int32_t number = 0;
      // An ordinal made of plus signs alone is empty by now, which is an error and not the same as
      // having no ordinal.
      if (ordinal.empty() || !parse_signed(ordinal, number)) return ByDayOutcome::Bad;
      if (number == 0) return ByDayOutcome::ZeroOrdinal;
      entry.ordinal = number;
    }
    out.push_back(entry);
    if (comma == std::string_view::npos) return ByDayOutcome::Ok;
    start = comma + 1;
  }
}

// Widens to 64 bits so that signed and unsigned lists compare alike. An empty list passes. Zero
// needs its own flag because a range such as -31 to 31 would let it in.
template <typename T>
bool all_in(const std::vector<T>& values, std::int64_t low, std::int64_t high, bool allow_zero) {
  return std::all_of(values.begin(), values.end(), [&](T v) {
    const auto n = static_cast<std::int64_t>(v);
    if (!allow_zero && n == 0) return false;
    return n >= low && n <= high;
  });
}

}  // namespace

// Reads the parts in the order given; when a name is repeated, the later part replaces the earlier
// one. Ranges are checked after the last part, so a syntax error anywhere is reported ahead of a
// value out of range.
tl::expected<RecurrenceRule, IcalError> parse_rrule(std::string_view value) {
  RecurrenceRule rule;
  bool has_freq = false;
  const std::string_view text = trim(value);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t semi = text.find(';', start);
    const std::string_view part =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // Moves on before the continue statements below, so a skipped part cannot stall the loop.
    // After the last part, start lies one past the size and ends it.
    start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    // Tolerates stray semicolons, such as the one at the end of FREQ=DAILY;.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return rule_error("part without '='", value);
    const std::string name = ascii_upper(trim(part.substr(0, eq)));
    if (name.empty()) continue;
    // List parsers get the untrimmed value because they trim each piece themselves; single values
    // use the trimmed one.
    const std::string_view v = part.substr(eq + 1);
    const std::string_view tv = trim(v);

    if (name == "FREQ") {
      const auto freq = parse_frequency(tv);
      if (!freq) return rule_error("unknown FREQ", value);
      rule.freq = *freq;
      has_freq = true;
    } else if (name == "INTERVAL") {
      std::uint32_t n = 0;
      if (!parse_unsigned(tv, n)) return rule_error("bad INTERVAL", value);
      // With a zero interval each period would equal the first, and period_holding would divide by
      // zero.
      if (n == 0) return rule_error("INTERVAL 0", value);
      rule.interval = n;
    } else if (name == "COUNT") {
      std::uint32_t n = 0;
      if (!parse_unsigned(tv, n)) return rule_error("bad COUNT", value);
      // COUNT=0 is accepted here; rrule_occurrences_counted treats a count below 2 as the start
      // alone.
      rule.count = n;
    } else if (name == "UNTIL") {
      auto until = parse_date_value(tv, std::nullopt, std::nullopt);
      if (!until) return rule_error("bad UNTIL", value);
      // Generator does not read this field; the bound reaches it as the separate until argument of
      // rrule_occurrences.
      rule.until = *until;
    } else if (name == "WKST") {
      const auto day = tv.size() == 2 ? parse_weekday(tv) : std::nullopt;
      if (!day) return rule_error("bad WKST", value);
      rule.wkst = *day;
    } else if (name == "BYDAY") {
      switch (parse_by_day(v, rule.by_day)) {
        case ByDayOutcome::Ok:
          break;
        case ByDayOutcome::Bad:
          return rule_error("bad BYDAY", value);
        case ByDayOutcome::ZeroOrdinal:
          return rule_error("BYDAY ordinal 0", value);
      }
    } else if (name == "BYSECOND" || name == "BYMINUTE" || name == "BYHOUR" ||
               name == "BYMONTH") {
      // The reference picks the target list, so one parse call and one error message serve all
      // four names.
      auto& list = name == "BYSECOND"   ? rule.by_second
                   : name == "BYMINUTE" ? rule.by_minute
                   : name == "BYHOUR"   ? rule.by_hour
                                        : rule.by_month;
      if (!parse_list(v, list, parse_unsigned)) return rule_error("bad " + name, value);
    } else if (name == "BYMONTHDAY" || name == "BYYEARDAY" || name == "BYWEEKNO" ||
               name == "BYSETPOS") {
      auto& list = name == "BYMONTHDAY"  ? rule.by_month_day
                   : name == "BYYEARDAY" ? rule.by_year_day
                   : name == "BYWEEKNO"  ? rule.by_week_no
                                         : rule.by_set_pos;
      if (!parse_list(v, list, parse_signed)) return rule_error("bad " + name, value);
    }
    // Any other name (X- names included) is ignored.
  }
  if (!has_freq) return rule_error("no FREQ", value);
  // Generator depends on these ranges: values become shift counts into 32-bit and 64-bit masks,
  // and a larger one would be an undefined shift. Second 60 is let through and read as 59 later.
  const bool in_range =
      all_in(rule.by_month, 1, 12, true) && all_in(rule.by_hour, 0, 23, true) &&
      all_in(rule.by_minute, 0, 59, true) && all_in(rule.by_second, 0, 60, true) &&
      all_in(rule.by_month_day, -31, 31, false) && all_in(rule.by_year_day, -366, 366, false) &&
      all_in(rule.by_week_no, -53, 53, false) && all_in(rule.by_set_pos, -366, 366, false);
  if (!in_range) return rule_error("value out of range", value);
  return rule;
}

// ------------------------------------------------------------- generation

namespace {

using DayNumber = std::int32_t;  // days since 1970-01-01
constexpr std::int64_t kDay = 86400;

// Rounds toward negative infinity, unlike plain division. One second before 1970 is then on day
// -1, where -1 / 86400 would give day 0 and a negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

DayNumber day_number(date::year_month_day ymd) {
  return date::sys_days{ymd}.time_since_epoch().count();
}
// Inverse of day_number.
date::year_month_day civil(DayNumber day) { return date::year_month_day{date::sys_days{date::days{day}}}; }
// 0 = Monday … 6 = Sunday.
int weekday_of(DayNumber day) {
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(((static_cast<std::int64_t>(day) % 7) + 7 + 3) % 7);
}
// Asks the date library for the last day of the month, so leap years are taken into account.
int month_length(int year, unsigned month) {
  return static_cast<int>(static_cast<unsigned>(
      (date::year{year} / date::month{month} / date::last).day()));
}
bool is_leap(int year) { return date::year{year}.is_leap(); }

// Together with kMaxDay this limits generated dates to the years 0 to 9999.
const DayNumber kMinDay = day_number(date::year{0} / 1 / 1);
const DayNumber kMaxDay = day_number(date::year{9999} / 12 / 31);

// Works on its own copy, so the caller's list stays as it was. The sort must come first because
// unique removes only neighbouring repeats.
template <typename T>
std::vector<T> sorted_unique(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The rule with its repeated values folded, its tests as masks and its times
// of day as one sorted list.
class Generator {
 public:
  // Splits the start into day and time of day, then turns the rule's lists into masks and sorted
  // lists once, so that each period is cheap to build. The rule is held by reference and must
  // outlive the generator. Its values must lie in the ranges parse_rrule enforces.
  Generator(const RecurrenceRule& rule, LocalDateTime start, detail::RruleWork* work)
      : rule_(rule), work_(work) {
    const std::int64_t s = start.time_since_epoch().count();
    start_day_ = static_cast<DayNumber>(floor_div(s, kDay));
    start_tod_ = static_cast<std::int32_t>(s - std::int64_t{start_day_} * kDay);
    start_ymd_ = civil(start_day_);
    start_weekday_ = weekday_of(start_day_);

    // Bit m stands for month m. A mask of zero means the rule does not restrict months; the
    // weekday mask follows the same convention.
    for (const auto m : rule.by_month) month_mask_ |= 1u << m;
    // Ordinals are dropped in the mask: where it is used, 2MO passes as a plain Monday. Ordinals
    // count only in weekday_expansion.
    for (const auto& entry : rule.by_day) weekday_mask_ |= 1u << static_cast<int>(entry.weekday);
    by_day_ = sorted_unique_by_day(rule.by_day);
    by_month_day_ = sorted_unique(rule.by_month_day);
    by_year_day_ = sorted_unique(rule.by_year_day);
    by_week_no_ = sorted_unique(rule.by_week_no);
    by_set_pos_ = sorted_unique(rule.by_set_pos);
    // Negative days depend on the month's length, so there is one mask for each length from 28 to
    // 31. In a 30-day month -1 sets bit 30, while 31 sets none.
    for (int length = 28; length <= 31; ++length) {
      std::uint64_t mask = 0;
      for (const auto v : by_month_day_) {
        const int day = v > 0 ? v : length + 1 + v;
        if (day >= 1 && day <= length) mask |= std::uint64_t{1} << day;
      }
      month_day_masks_[length - 28] = mask;
    }
    for (const auto h : rule.by_hour) hour_mask_ |= 1u << h;
    for (const auto m : rule.by_minute) minute_mask_ |= std::uint64_t{1} << m;
    // Folds 60 into 59, as the list of seconds below does, so mask and list agree.
    for (const auto sec : rule.by_second) second_mask_ |= std::uint64_t{1} << std::min(sec, 59u);

    const int h = start_tod_ / 3600, m = (start_tod_ / 60) % 60, sec = start_tod_ % 60;
    std::vector<int> hours, minutes, secs;
    for (const auto v : rule.by_hour) hours.push_back(static_cast<int>(v));
    for (const auto v : rule.by_minute) minutes.push_back(static_cast<int>(v));
    // A leap second 60 is read as the second 59.
    for (const auto v : rule.by_second) secs.push_back(static_cast<int>(std::min(v, 59u)));
    // A missing list takes the start's own hour, minute or second.
    if (hours.empty()) hours.push_back(h);
    if (minutes.empty()) minutes.push_back(m);
    if (secs.empty()) secs.push_back(sec);
    hours = sorted_unique(hours);
    minutes = sorted_unique(minutes);
    secs = sorted_unique(secs);
    // Offsets are added to the base that build_period sets, so they cover only what is finer than
    // the period: nothing for secondly, seconds for minutely, minutes and seconds for hourly,
    // whole times of day otherwise. A daily rule with BYHOUR=9,17 and a start at 08:30:00 gets
    // 34200 and 63000.
    switch (rule.freq) {
      case Frequency::Secondly:
        offsets_ = {0};
        break;
      case Frequency::Minutely:
        offsets_ = secs;
        break;
      case Frequency::Hourly:
        for (const int mm : minutes) {
          for (const int ss : secs) offsets_.push_back(mm * 60 + ss);
        }
        break;
      default:
        offsets_.reserve(hours.size() * minutes.size() * secs.size());
        for (const int hh : hours) {
          for (const int mm : minutes) {
            for (const int ss : secs) offsets_.push_back(hh * 3600 + mm * 60 + ss);
          }
        }
        break;
    }
    // Built in ascending order already; kept sorted for the lazy walk.
    std::sort(offsets_.begin(), offsets_.end());
  }

  // The period index that holds `time`, less one for candidates that spill
  // into the previous period (weeks of a yearly BYWEEKNO rule).
  std::int64_t period_holding(LocalDateTime time) const {
    const std::int64_t t = time.time_since_epoch().count();
    const std::int64_t s = std::int64_t{start_day_} * kDay + start_tod_;
    // Times up to the start lie in the first period, which also keeps the divisions below free of
    // negative values.
    if (t <= s) return 0;
    const std::int64_t interval = rule_.interval;
    std::int64_t k = 0;
    switch (rule_.freq) {
      case Frequency::Secondly:
        k = (t - s) / interval;
        break;
      case Frequency::Minutely:
        k = (t - s) / (60 * interval);
        break;
      case Frequency::Hourly:
        k = (t - s) / (3600 * interval);
        break;
      case Frequency::Daily:
        // Counts calendar days, not elapsed time: from 23:00 to 01:00 the next day is one day,
        // although only two hours passed.
        k = (floor_div(t, kDay) - start_day_) / interval;
        break;
      case Frequency::Weekly:
        // Weeks are counted from the first day of the start's week, the same origin build_period
        // uses; the two must agree.
        k = (floor_div(t, kDay) - week_origin()) / (7 * interval);
        break;
      case Frequency::Monthly: {
        const auto ymd = civil(static_cast<DayNumber>(floor_div(t, kDay)));
        const std::int64_t months =
            (static_cast<int>(ymd.year()) - static_cast<int>(start_ymd_.year())) * 12 +
            (static_cast<int>(static_cast<unsigned>(ymd.month())) -
             static_cast<int>(static_cast<unsigned>(start_ymd_.month())));
        // With a start in January, an interval of 3 and a time in August, 7 / 3 gives period 2,
        // which is July. The step back below then returns period 1, April.
        k = months / interval;
        break;
      }
      case Frequency::Yearly: {
        const auto ymd = civil(static_cast<DayNumber>(floor_div(t, kDay)));
        k = (static_cast<int>(ymd.year()) - static_cast<int>(start_ymd_.year())) / interval;
        break;
      }
    }
    return std::max<std::int64_t>(0, k - 1);
  }

  // Walks the periods from first_period and collects occurrences later than the start, which
  // itself comes first whether or not it matches the rule. It ends at until, the limit, COUNT, the
  // caps on periods and results, or the last representable period.
  std::vector<LocalDateTime> run(LocalDateTime start, std::optional<LocalDateTime> until,
                                 LocalDateTime limit, std::int64_t first_period) {
    std::vector<LocalDateTime> result{start};
    // The start counts toward COUNT, so COUNT=3 ends after two more occurrences.
    std::uint64_t counter = 1;
    const std::int64_t s = start.time_since_epoch().count();
    const std::int64_t u = until ? until->time_since_epoch().count() : 0;
    const std::int64_t l = limit.time_since_epoch().count();

    // Appends one candidate; true when generation is over.
    const auto emit = [&](std::int64_t candidate) {
      if (work_) ++work_->candidates;
      // The start is already in the result, and the first period often holds dates before it.
      // These are passed over without ending the walk.
      if (candidate <= s) return false;
      // Both bounds are inclusive: a candidate equal to until or to the limit is still kept.
      // Stopping at the first one beyond relies on candidates coming in ascending order.
      if ((until && candidate > u) || candidate > l) return true;
      result.emplace_back(seconds{candidate});
      ++counter;
      return (rule_.count && counter >= *rule_.count) || result.size() >= kMaxOccurrences;
    };

    std::vector<DayNumber> dates;
    // The cap on periods ends rules that match nothing, such as 30 February, which would otherwise
    // run on to the last year.
    for (std::int64_t k = first_period; k < first_period + static_cast<std::int64_t>(kMaxPeriods);
         ++k) {
      if (work_) ++work_->periods;
      dates.clear();
      std::int32_t base = 0;
      std::int64_t period_start = 0;
      // False means the period lies past the representable range, and later periods lie further
      // still.
      if (!build_period(k, dates, base, period_start)) return result;
      if (period_start > l) return result;
      if (work_) work_->dates += dates.size();
      // An empty period is normal, for example a 30-day month in a rule for the 31st, and the walk
      // goes on.
      if (dates.empty()) continue;

      const std::uint64_t per_day = offsets_.size();
      const std::uint64_t n = dates.size() * per_day;
      // Numbers the candidates of a period without building them, dates first and times within
      // each date. With two times per day, index 5 is the second time on the third date.
      const auto candidate_at = [&](std::uint64_t index) {
        return std::int64_t{dates[index / per_day]} * kDay + base + offsets_[index % per_day];
      };
      // Positions count over the whole period, including candidates before the start, because emit
      // filters only after the picking.
      if (!by_set_pos_.empty()) {
        std::vector<std::uint64_t> picked;
        picked.reserve(by_set_pos_.size());
        for (const auto p : by_set_pos_) {
          // Positions start at 1 from the front and at -1 from the back: with 10 candidates, 1
          // gives index 0 and -1 gives index 9. Positions outside the set are dropped.
          const std::int64_t index = p > 0 ? p - 1 : static_cast<std::int64_t>(n) + p;
          if (index >= 0 && static_cast<std::uint64_t>(index) < n) picked.push_back(index);
        }
        // Two positions can name one candidate, as 1 and -5 do among five, and emit needs
        // ascending order.
        picked = sorted_unique(std::move(picked));
        for (const auto index : picked) {
          if (emit(candidate_at(index))) return result;
        }
        continue;
      }
      for (const DayNumber day : dates) {
        const std::int64_t day_base = std::int64_t{day} * kDay + base;
        // A whole day not later than the start is passed over at once.
        if (day_base + offsets_.back() <= s) continue;
        for (const auto offset : offsets_) {
          if (emit(day_base + offset)) return result;
        }
      }
    }
    return result;
  }

 private:
  // Sorts by ordinal and then weekday, so that equal entries stand side by side for unique. A
  // missing ordinal sorts as 0, a value parse_by_day refuses and so cannot be confused with.
  static std::vector<WeekdayNum> sorted_unique_by_day(std::vector<WeekdayNum> days) {
    const auto key = [](const WeekdayNum& d) {
      return std::pair{d.ordinal.value_or(0), static_cast<int>(d.weekday)};
    };
    std::sort(days.begin(), days.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
  }

  // First day of the week that holds the start, counted from WKST. A Wednesday start (2) with
  // weeks from Sunday (6) gives a shift of 3, the Sunday before. With an interval above 1 this
  // decides which weeks are in step.
  DayNumber week_origin() const {
    const int shift = ((start_weekday_ - static_cast<int>(rule_.wkst)) % 7 + 7) % 7;
    return start_day_ - shift;
  }

  bool month_ok(unsigned month) const { return month_mask_ == 0 || (month_mask_ >> month) & 1u; }
  bool weekday_ok(int weekday) const {
    return weekday_mask_ == 0 || (weekday_mask_ >> weekday) & 1u;
  }
  // Tests the list and not the mask for emptiness, because a rule for the 31st has an empty mask
  // in a 30-day month and must match nothing there.
  bool month_day_ok(unsigned day, int length) const {
    return by_month_day_.empty() || (month_day_masks_[length - 28] >> day) & 1u;
  }
  // Applies BYMONTH, BYMONTHDAY and BYDAY as plain filters on one day, for frequencies where these
  // parts narrow the set and do not expand it.
  bool date_tests(DayNumber day) const {
    const auto ymd = civil(day);
    const unsigned month = static_cast<unsigned>(ymd.month());
    return month_ok(month) &&
           month_day_ok(static_cast<unsigned>(ymd.day()),
                        month_length(static_cast<int>(ymd.year()), month)) &&
           weekday_ok(weekday_of(day));
  }

  // Fills the period's candidate dates (sorted, unique) and the offset added
  // to every time of day; false when the period cannot be represented.
  bool build_period(std::int64_t k, std::vector<DayNumber>& dates, std::int32_t& base,
                    std::int64_t& period_start) const {
    const std::int64_t step = k * static_cast<std::int64_t>(rule_.interval);
    switch (rule_.freq) {
      case Frequency::Secondly:
      case Frequency::Minutely:
      case Frequency::Hourly: {
        // Bounds the step before it is multiplied by the unit and narrowed to a day number.
        if (step > std::numeric_limits<std::int32_t>::max()) return false;
        const std::int64_t unit = rule_.freq == Frequency::Secondly   ? 1
                                  : rule_.freq == Frequency::Minutely ? 60
                                                                      : 3600;
        const std::int64_t t = std::int64_t{start_day_} * kDay + start_tod_ + step * unit;
        const std::int64_t day = floor_div(t, kDay);
        if (day > kMaxDay) return false;
        period_start = t;
        const auto tod = static_cast<std::int32_t>(t - day * kDay);
        const int h = tod / 3600, m = (tod / 60) % 60, sec = tod % 60;
        // Returning true without a date means this period yields nothing but later ones may; false
        // would end the whole walk.
        if (!date_tests(static_cast<DayNumber>(day))) return true;
        if (!rule_.by_hour.empty() && !((hour_mask_ >> h) & 1u)) return true;
        // The hour is fixed by the base, and the minute and second lists are already in offsets_.
        // The finer frequencies below must test the lists that their offsets do not cover.
        if (rule_.freq == Frequency::Hourly) {
          base = h * 3600;
        } else if (rule_.freq == Frequency::Minutely) {
          if (!rule_.by_minute.empty() && !((minute_mask_ >> m) & 1u)) return true;
          base = h * 3600 + m * 60;
        } else {
          if (!rule_.by_minute.empty() && !((minute_mask_ >> m) & 1u)) return true;
          if (!rule_.by_second.empty() && !((second_mask_ >> sec) & 1u)) return true;
          base = tod;
        }
        dates.push_back(static_cast<DayNumber>(day));
        return true;
      }
      case Frequency::Daily: {
        const std::int64_t day = std::int64_t{start_day_} + step;
        if (day > kMaxDay) return false;
        period_start = day * kDay;
        if (date_tests(static_cast<DayNumber>(day))) dates.push_back(static_cast<DayNumber>(day));
        return true;
      }
      case Frequency::Weekly: {
        const std::int64_t first = std::int64_t{week_origin()} + 7 * step;
        if (first > kMaxDay) return false;
        period_start = first * kDay;
        // Without BYDAY a weekly rule repeats on the start's weekday.
        const std::uint32_t weekdays =
            rule_.by_day.empty() ? (1u << start_weekday_) : weekday_mask_;
        // Runs from WKST onward, so dates come out ascending. The second bound trims a week that
        // reaches past the last representable day.
        for (std::int64_t day = first; day < first + 7 && day <= kMaxDay; ++day) {
          const auto d = static_cast<DayNumber>(day);
          if (!((weekdays >> weekday_of(d)) & 1u)) continue;
          // Tested per day because a week can straddle two months.
          if (!month_ok(static_cast<unsigned>(civil(d).month()))) continue;
          dates.push_back(d);
        }
        return true;
      }
      case Frequency::Monthly: {
        // Counts months from year 0 with January as 0, so that year changes need no special case.
        // November 2023 plus 3 is 24289, which splits into year 2024 and remainder 1, February.
        const std::int64_t months = std::int64_t{static_cast<int>(start_ymd_.year())} * 12 +
                                    (static_cast<unsigned>(start_ymd_.month()) - 1) + step;
        const std::int64_t year = months / 12;
        if (year > 9999) return false;
        const auto month = static_cast<unsigned>(months % 12 + 1);
        period_start = std::int64_t{day_number(date::year{static_cast<int>(year)} /
                                               date::month{month} / 1)} *
                       kDay;
        if (month_ok(month)) month_rule(static_cast<int>(year), month, dates);
        // Weekdays are expanded entry by entry, so dates arrive out of order and may repeat: in a
        // month with four Mondays, 1MO and -4MO are the same day.
        std::sort(dates.begin(), dates.end());
        dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
        return true;
      }
      case Frequency::Yearly: {
        const std::int64_t year = std::int64_t{static_cast<int>(start_ymd_.year())} + step;
        if (year > 9999) return false;
        // A year's weeks may begin up to three days before its 1 January:
        // the period starts at its earliest possible day, so a limit in those
        // last days of December still reaches it.
        const DayNumber jan1 = day_number(date::year{static_cast<int>(year)} / 1 / 1);
        // The condition mirrors yearly_dates, where BYYEARDAY takes precedence over BYWEEKNO; a
        // change to one needs the same change to the other.
        period_start = std::int64_t{by_year_day_.empty() && !by_week_no_.empty()
                                        ? std::min(jan1, week_one(static_cast<int>(year)))
                                        : jan1} *
                       kDay;
        yearly_dates(static_cast<int>(year), dates);
        std::sort(dates.begin(), dates.end());
        dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
        // Numbered weeks can reach into the neighbouring year, which for years 0 and 9999 lies
        // outside the range.
        std::erase_if(dates, [](DayNumber d) { return d < kMinDay || d > kMaxDay; });
        return true;
      }
    }
    return false;
  }

  // The first day (WKST) of the year's week 1: the first week with at least
  // four of its days in the year, so from 29 December to 4 January.
  DayNumber week_one(int year) const {
    // With weeks from Monday, 1 January 2020 was a Wednesday: shift 2 puts week 1 at 30 December
    // 2019. In 2021 it was a Friday: shift 4 leaves only three days of that week in the year, so
    // week 1 starts on 4 January.
    const DayNumber jan1 = day_number(date::year{year} / 1 / 1);
    const int shift = ((weekday_of(jan1) - static_cast<int>(rule_.wkst)) % 7 + 7) % 7;
    return jan1 - shift + (shift >= 4 ? 7 : 0);
  }

  // Days of `first`…`first + count - 1` with one weekday, by ordinal.
  void weekday_expansion(DayNumber first, int count, std::vector<DayNumber>& dates) const {
    for (const auto& entry : by_day_) {
      const int weekday = static_cast<int>(entry.weekday);
      // Days from first to the first such weekday, 0 to 6.
      const int offset = ((weekday - weekday_of(first)) % 7 + 7) % 7;
      if (offset >= count) continue;
      // Counts how often the weekday falls in the span. With 30 days and offset 1 it is 35 / 7 =
      // 5, on the 2nd, 9th, 16th, 23rd and 30th.
      const int matches = (count - offset + 6) / 7;
      if (!entry.ordinal) {
        for (int i = 0; i < matches; ++i) dates.push_back(first + offset + 7 * i);
        continue;
      }
      const std::int64_t n = *entry.ordinal;
      // With five matches, ordinal -1 gives index 4. An ordinal beyond the matches, such as a
      // fifth Monday among four, adds no date.
      const std::int64_t index = n > 0 ? n - 1 : matches + n;
      if (index >= 0 && index < matches) {
        dates.push_back(first + offset + static_cast<DayNumber>(7 * index));
      }
    }
  }

  void month_rule(int year, unsigned month, std::vector<DayNumber>& dates) const {
    const int length = month_length(year, month);
    const DayNumber first = day_number(date::year{year} / date::month{month} / 1);
    // BYMONTHDAY picks the days and BYDAY then only filters them, without its ordinals: 13 with FR
    // gives each Friday the 13th.
    if (!by_month_day_.empty()) {
      for (const auto v : by_month_day_) {
        const int day = v > 0 ? v : length + 1 + v;
        if (day < 1 || day > length) continue;
        const DayNumber d = first + day - 1;
        if (weekday_ok(weekday_of(d))) dates.push_back(d);
      }
      return;
    }
    if (!by_day_.empty()) {
      weekday_expansion(first, length, dates);
      return;
    }
    // With neither list the start's day of the month is used, and months too short for it are
    // skipped: a start on the 31st yields nothing in April.
    const int day = static_cast<int>(static_cast<unsigned>(start_ymd_.day()));
    if (day <= length) dates.push_back(first + day - 1);
  }

  // The lists are tried in a fixed order: BYYEARDAY, then BYWEEKNO, then BYDAY alone over the
  // whole year, then month by month. The first that applies decides. The caller sorts and removes
  // repeats.
  void yearly_dates(int year, std::vector<DayNumber>& dates) const {
    const DayNumber jan1 = day_number(date::year{year} / 1 / 1);
    const int year_length = is_leap(year) ? 366 : 365;
    if (!by_year_day_.empty()) {
      for (const auto v : by_year_day_) {
        // Day -1 is 365 in a common year and 366 in a leap year, and -366 exists only in leap
        // years.
        const int n = v > 0 ? v : year_length + 1 + v;
        if (n < 1 || n > year_length) continue;
        const DayNumber d = jan1 + n - 1;
        if (date_tests(d)) dates.push_back(d);
      }
      return;
    }
    if (!by_week_no_.empty()) {
      const DayNumber week1 = week_one(year);
      const DayNumber next_jan1 = day_number(date::year{year + 1} / 1 / 1);
      // Next year's week 1 starts at most three days from its 1 January, so adding 3 before
      // dividing rounds to whole weeks. For 2020 with weeks from Monday it is (368 + 3) / 7 = 53.
      const int weeks = (next_jan1 - week1 + 3) / 7;
      const std::uint32_t weekdays =
          rule_.by_day.empty() ? (1u << start_weekday_) : weekday_mask_;
      for (const auto n : by_week_no_) {
        // Week -1 is the year's last one, and week 53 is skipped in a year that has 52.
        const int index = n > 0 ? n - 1 : weeks + n;
        if (index < 0 || index >= weeks) continue;
        const DayNumber week = week1 + 7 * index;
        for (DayNumber d = week; d < week + 7; ++d) {
          if (!((weekdays >> weekday_of(d)) & 1u)) continue;
          if (!month_ok(static_cast<unsigned>(civil(d).month()))) continue;
          dates.push_back(d);
        }
      }
      return;
    }
    // Ordinals count through the whole year here: 20MO is the twentieth Monday of the year. With
    // BYMONTH they count within each month instead, through month_rule.
    if (!by_day_.empty() && rule_.by_month.empty() && by_month_day_.empty()) {
      weekday_expansion(jan1, year_length, dates);
      return;
    }
    std::vector<unsigned> months;
    if (!rule_.by_month.empty()) {
      // Reading the mask gives the months in order and without repeats, however the rule listed
      // them.
      for (unsigned m = 1; m <= 12; ++m) {
        if ((month_mask_ >> m) & 1u) months.push_back(m);
      }
    } else if (!by_month_day_.empty()) {
      // BYMONTHDAY without BYMONTH applies to each month of the year.
      for (unsigned m = 1; m <= 12; ++m) months.push_back(m);
    } else {
      months.push_back(static_cast<unsigned>(start_ymd_.month()));
    }
    for (const unsigned month : months) {
      // BYMONTH=3 with BYDAY=-1SU gives the last Sunday of March.
      if (!by_month_day_.empty() || !by_day_.empty()) {
        month_rule(year, month, dates);
        continue;
      }
      const int day = static_cast<int>(static_cast<unsigned>(start_ymd_.day()));
      // A start on 29 February yields a date only in leap years.
      if (day <= month_length(year, month)) {
        dates.push_back(day_number(date::year{year} / date::month{month} / 1) + day - 1);
      }
    }
  }

  // Not owned; the rule passed to the constructor must stay alive.
  const RecurrenceRule& rule_;
  // Optional tally of the work done; null when nobody is counting.
  detail::RruleWork* work_;
  DayNumber start_day_ = 0;
  // Seconds since midnight, 0 to 86399.
  std::int32_t start_tod_ = 0;
  date::year_month_day start_ymd_{};
  int start_weekday_ = 0;
  std::uint32_t month_mask_ = 0;
  std::uint32_t weekday_mask_ = 0;
  std::uint32_t hour_mask_ = 0;
  std::uint64_t minute_mask_ = 0;
  std::uint64_t second_mask_ = 0;
  // Indexed by month length minus 28; bit d stands for day d of the month.
  std::array<std::uint64_t, 4> month_day_masks_{};
  std::vector<WeekdayNum> by_day_;
  std::vector<std::int32_t> by_month_day_;
  std::vector<std::int32_t> by_year_day_;
  std::vector<std::int32_t> by_week_no_;
  std::vector<std::int32_t> by_set_pos_;
  std::vector<std::int32_t> offsets_;  // times of day (or within the hour/minute), ascending
};

}  // namespace

namespace detail {

// The quoted text is the whole value given to parse_rrule, not only the part at fault.
IcalError rrule_error(std::string_view reason, std::string_view value) {
  return IcalError::value("RRULE " + std::string(reason) + ": " + quote_value(value));
}

// Settles the cases that need no walk, then runs the generator. skip_before saves work but does
// not filter: the start still comes first, and occurrences a little before skip_before can follow,
// so a caller that wants none of them must drop them itself.
std::vector<LocalDateTime> rrule_occurrences_counted(const RecurrenceRule& rule,
                                                     LocalDateTime start,
                                                     std::optional<LocalDateTime> until,
                                                     LocalDateTime limit,
                                                     std::optional<LocalDateTime> skip_before,
                                                     RruleWork* work) {
  // Comes first because it is the only case without a start in the result; a rule whose COUNT is 1
  // would otherwise return the start even past its until.
  if (until && *until < start) return {};
  if (rule.count && *rule.count < 2) return {start};
  if (limit < start) return {start};
  if (start < kMinLocalDateTime || start > kMaxLocalDateTime) return {start};
  Generator generator(rule, start, work);
  std::int64_t first_period = 0;
  // Skipping ahead is exact only where earlier periods cannot change what the
  // later ones yield: COUNT needs every earlier occurrence counted. BYSETPOS
  // picks within one period, whose candidates never depend on the others.
  if (skip_before && !rule.count) {
    first_period = generator.period_holding(*skip_before);
  }
  return generator.run(start, until, limit, first_period);
}

}  // namespace detail

std::vector<LocalDateTime> rrule_occurrences(const RecurrenceRule& rule, LocalDateTime start,
                                             std::optional<LocalDateTime> until,
                                             LocalDateTime limit,
                                             std::optional<LocalDateTime> skip_before) {
  // The null tally turns off the counting; the occurrences are the same.
  return detail::rrule_occurrences_counted(rule, start, until, limit, skip_before, nullptr);
}

}  // namespace tarnelo::ical
