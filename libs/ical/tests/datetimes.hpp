// Wall-clock and UTC instants written as numbers, for the tests' tables.
#pragma once

#include "ical/value.hpp"

namespace tarnelo::ical {

inline LocalDateTime local(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
         std::chrono::minutes{mm} + std::chrono::seconds{ss};
}

inline UtcDateTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return UtcDateTime{local(y, m, d, hh, mm, ss).time_since_epoch()};
}

}  // namespace tarnelo::ical
