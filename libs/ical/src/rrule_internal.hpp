// Internals of the recurrence code shared inside the library: the rule error
// and the generator's work counters (the tests prove its work stays bounded
// on hostile rules).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ical/error.hpp"
#include "ical/rrule.hpp"

namespace tarnelo::ical::detail {

struct RruleWork {
  std::uint64_t periods = 0;     // periods examined
  std::uint64_t dates = 0;       // candidate dates built
  std::uint64_t candidates = 0;  // candidate start times visited
};

// The Value error "RRULE {reason}: {quoted value}".
IcalError rrule_error(std::string_view reason, std::string_view value);

std::vector<LocalDateTime> rrule_occurrences_counted(const RecurrenceRule& rule,
                                                     LocalDateTime start,
                                                     std::optional<LocalDateTime> until,
                                                     LocalDateTime limit,
                                                     std::optional<LocalDateTime> skip_before,
                                                     RruleWork* work);

}  // namespace tarnelo::ical::detail
