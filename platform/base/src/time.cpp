/*
 * Converts between nanosecond UTC timestamps and RFC 3339 text, and gives the local calendar date.
 * The three writers share one split into calendar fields and differ only in how they print the
 * fraction. Reading has two stages: the text becomes whole seconds plus a separate fraction, which
 * holds years 0000 to 9999, and is then narrowed to a 64-bit timestamp under a range check. The
 * local date comes from a replaceable hook when one is set, otherwise from the C library's clock
 * and zone.
 */
#include "base/time.hpp"

#include "base/local_date.hpp"

#include <cstdio>
#include <ctime>

namespace tarnelo::base {

using namespace std::chrono;

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {
struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Parts split(Timestamp t) {
  // Whole seconds and the nanoseconds past them, in integers: the earliest
  // Timestamp's floor second lies below what nanoseconds can hold, so
  // subtracting it from t would overflow.
  const auto ns = t.time_since_epoch().count();
  auto whole = ns / 1'000'000'000;
  auto nanos = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ns gives whole 0
  // and nanos -1, turned here into second -1 and nanos 999999999. The writers need nanos in
  // 0..999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    whole -= 1;
  }
  const sys_seconds secs{seconds{whole}};
  auto day_point = floor<days>(secs);
  year_month_day ymd{day_point};
  hh_mm_ss<seconds> hms{secs - day_point};
  return Parts{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()), unsigned(hms.seconds().count()), nanos};
}

std::string base(const Parts& p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}
}  // namespace

std::string format_rfc3339(Timestamp t) {
  Parts p = split(t);
  std::string out = base(p);
  if (p.nanos != 0) {
    char buf[32];
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 prints .500,
    // 1000 prints .000001 and 1 prints .000000001.
    if (p.nanos % 1000000 == 0)
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(p.nanos / 1000000));
    else if (p.nanos % 1000 == 0)
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(p.nanos / 1000));
    else
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    out += buf;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339_micros(Timestamp t) {
  Parts p = split(t);
  char buf[32];
  // Anything below a microsecond is dropped, not rounded: 1999 ns prints .000001. Six digits are
  // written even for zero.
  std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(p.nanos / 1000));
  return base(p) + buf + "Z";
}

std::string format_rfc3339_seconds(Timestamp t) { return base(split(t)) + "Z"; }

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The fixed part up to the seconds is 19 characters, so the size test must come before the
  // direct indexing here and in the next two checks.
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D)) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, and a shorter fraction is scaled up below: .5
      // gives 5, then eight more zeros make 500000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  if (!ymd.ok()) return std::nullopt;
  // A leap second is held as the last nanosecond run of the minute.
  if (sec == 60) sec = 59, nanos = 999999999;
  sys_seconds whole = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec};
  // The written time is ahead of UTC by the offset, so the offset comes off: 03:04:05+02:00 is 120
  // minutes back, 01:04:05Z.
  whole -= minutes{offset_minutes};
  return Rfc3339Instant{whole, nanoseconds{nanos}};
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  auto instant = parse_rfc3339_instant(s);
  if (!instant) return std::nullopt;
  // Timestamps are nanoseconds in 64 bits, from 1677-09-21 to 2262-04-11:
  // every instant in that span reads, so whatever format_rfc3339 wrote reads
  // back. The first whole second is taken from above, since the one below it
  // cannot be held in nanoseconds.
  const sys_seconds first = ceil<seconds>(Timestamp::min());
  const sys_seconds last = floor<seconds>(Timestamp::max());
  if (instant->whole > last || instant->whole < first - seconds{1}) return std::nullopt;
  if (instant->whole == last && instant->fraction > Timestamp::max() - last) return std::nullopt;
  if (instant->whole < first) {
    // This is the partial second the earliest timestamp falls in. Timestamp::min() - first is
    // -0.854775808 s, so the fraction must be at least 0.145224192.
    if (instant->fraction < seconds{1} + (Timestamp::min() - first)) return std::nullopt;
    // Steps back from first by what is left of the second, so no intermediate value drops below
    // Timestamp::min().
    return Timestamp{first} - (seconds{1} - instant->fraction);
  }
  return Timestamp{instant->whole} + instant->fraction;
}

// Rounds toward the past before 1970 too: -1 ns becomes -1 ms, where a plain cast would give 0.
Timestamp truncate_millis(Timestamp t) { return time_point_cast<nanoseconds>(floor<milliseconds>(t)); }

// Returns a reference so that a caller can assign the hook; while it is empty, today_local_date
// uses the system clock.
std::function<std::string()>& local_date_hook() {
  static std::function<std::string()> hook;
  return hook;
}

std::string today_local_date() {
  if (const auto& hook = local_date_hook()) return hook();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r need not read TZ again; a zone changed while running counts.
  ::tzset();
  // When the zone conversion fails, the UTC date stands in.
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

}  // namespace tarnelo::base
