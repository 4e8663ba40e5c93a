// Prints the start times of recurrence rules, one input line at a time, for
// the differential test against python3-dateutil (rrule_differential.py).
//
// Input lines:  RRULE <TAB> DTSTART <TAB> LIMIT     (times as 19970902T090000)
// Output lines: the start times separated by blanks, or "ERR <message>".
// UNTIL is read in the start's own frame, as for a floating start.
#include <iostream>
#include <string>

#include "ical/rrule.hpp"
#include "ical/value.hpp"

using namespace tarnelo::ical;

namespace {

std::optional<LocalDateTime> read_time(const std::string& text) {
  auto value = parse_date_value(text, std::nullopt, std::nullopt);
  if (!value) return std::nullopt;
  return value->wall_clock();
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      std::cout << "ERR bad input line\n";
      continue;
    }
    const auto rule = parse_rrule(line.substr(0, tab1));
    const auto start = read_time(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const auto limit = read_time(line.substr(tab2 + 1));
    if (!rule || !start || !limit) {
      std::cout << "ERR " << (rule ? std::string("bad time") : to_string(rule.error())) << "\n";
      continue;
    }
    std::optional<LocalDateTime> until;
    if (rule->until) {
      until = rule->until->is_date()
                  ? rule->until->wall_clock() + std::chrono::seconds{86399}
                  : rule->until->wall_clock();
    }
    out.clear();
    for (const auto time : rrule_occurrences(*rule, *start, until, *limit)) {
      if (!out.empty()) out.push_back(' ');
      out += format_local_date_time(time);
    }
    std::cout << out << "\n";
  }
  return 0;
}
