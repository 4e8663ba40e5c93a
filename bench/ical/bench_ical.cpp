// Calendar benchmarks, with python3-icalendar + python3-dateutil measured on
// the same files in the same run:
//   - parsing a 10 MB calendar of 20,000 events (and reading their times);
//   - a month view: reading and expanding 1,000 recurring objects;
//   - crafted recurrence rules, and crafted VTIMEZONEs read far in the
//     future, that must each finish well under a second.
// Flags: the usual Google Benchmark ones, plus --no-peer to skip Python.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <unistd.h>

#include "ical/event.hpp"
#include "ical/rrule.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace tarnelo::ical;

namespace {

// A bare component without a VCALENDAR around it, so it has to be appended after a calendar
// header. The large calendar holds it once and each month object holds its own copy, which makes
// zone parsing part of the month view's cost. Its rules switch on the last Sundays of March and
// October, so all of June is at +0200.
constexpr const char* kTimezone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// The window is given in UTC, so in Berlin time it runs from 02:00 on 1 June to 02:00 on 1 July.
// The peer is handed the same two instants.
const UtcDateTime kWindowStart = date::sys_days{date::year{2025} / 6 / 1} + std::chrono::seconds{0};
const UtcDateTime kWindowEnd = date::sys_days{date::year{2025} / 7 / 1} + std::chrono::seconds{0};

// Holds the generated data twice: as files for the Python process and as strings for our
// benchmarks, whose timed loops therefore do no disk reads.
struct Files {
  fs::path dir;
  fs::path large;
  fs::path month;
  std::string large_text;
  std::vector<std::string> month_texts;
};

// The one instance is empty until prepare() fills it, so prepare() must run before any benchmark
// or report reads it.
Files& files() {
  static Files f;
  return f;
}

std::string two(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", n);
  return buffer;
}

// The generator has a fixed seed and mt19937's sequence is set by the standard, so each run builds
// the same text and timings can be compared between runs. Events start between 07:00 and 16:00 and
// last an hour and a half, so none crosses midnight.
std::string large_calendar() {
  std::mt19937 random(20250417);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
  text += kTimezone;
  Component event;
  for (int i = 0; i < 20000; ++i) {
    const int month = 1 + i % 12, day = 1 + i % 28, hour = 7 + i % 10;
    const std::string date = "2025" + two(month) + two(day);
    std::string description;
    // A comma follows words 0, 7 and 14. Together with the comma in the summary and the semicolon
    // in the location, it gives the escaping, and later the parser, real work.
    for (int w = 0; w < 20; ++w) description += "word" + std::to_string(random() % 1000) + (w % 7 ? " " : ", ");
    // The variable is reused, so it is reset on each turn; without this the alarms pushed below
    // would pile up from one event to the next.
    event = Component{"VEVENT", {}, {}};
    event.properties = {
        new_property("UID", "event-" + std::to_string(i) + "@bench.example"),
        new_property("DTSTAMP", "20250101T000000Z"),
        with_param(new_property("DTSTART", date + "T" + two(hour) + "0000"), "TZID", "Europe/Berlin"),
        with_param(new_property("DTEND", date + "T" + two(hour + 1) + "3000"), "TZID", "Europe/Berlin"),
        new_property("SUMMARY", escape_text("Meeting " + std::to_string(i) + ", room " + std::to_string(i % 40))),
        new_property("LOCATION", escape_text("Building " + std::to_string(i % 9) + "; floor 2")),
        new_property("DESCRIPTION", escape_text(description)),
        new_property("CATEGORIES", "work,bench"),
    };
    // This makes 4,000 of the 20,000 events recurring.
    if (i % 5 == 0) event.properties.push_back(new_property("RRULE", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20"));
    event.components.push_back(Component{
        "VALARM",
        {new_property("ACTION", "DISPLAY"), new_property("TRIGGER", "-PT15M"), new_property("DESCRIPTION", "Reminder")},
        {}});
    write_content_lines(event, text);
  }
  return text + "END:VCALENDAR\r\n";
}

// Ten rules over 1,000 objects give 100 objects each. The series are unbounded, ended by a date or
// ended by a count, so expansion has to deal with each kind of ending.
std::vector<std::string> month_objects() {
  const std::vector<std::string> rules = {
      "FREQ=DAILY",
      "FREQ=WEEKLY;BYDAY=MO,WE,FR",
      "FREQ=MONTHLY;BYDAY=-1FR",
      "FREQ=MONTHLY;BYMONTHDAY=1,15",
      "FREQ=YEARLY",
      "FREQ=DAILY;INTERVAL=3;UNTIL=20300101T000000Z",
      "FREQ=WEEKLY;INTERVAL=2;COUNT=400",
      "FREQ=HOURLY;INTERVAL=8",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=YEARLY;BYMONTH=6;BYDAY=2SA",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    const std::string& rule = rules[i % rules.size()];
    // Starts spread over ten years; sub-daily rules start within the year.
    const int year = rule.rfind("FREQ=HOURLY", 0) == 0 ? 2025 : 2015 + i % 10;
    // Months run from 1 to 5, so every series starts before the June window. For i = 7, the hourly
    // rule, the start is 20250308T150000. The plain yearly rule lands in May each time, so its
    // objects are read and expanded without giving a June occurrence.
    const std::string start = std::to_string(year) + two(1 + i % 5) + two(1 + i % 28) + "T" + two(8 + i % 9) + "0000";
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
    text += kTimezone;
    text += "BEGIN:VEVENT\r\nUID:object-" + std::to_string(i) + "@bench.example\r\nDTSTAMP:20250101T000000Z\r\n";
    text += "DTSTART;TZID=Europe/Berlin:" + start + "\r\nDURATION:PT45M\r\nSUMMARY:Series " + std::to_string(i) + "\r\n";
    text += "RRULE:" + rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    out.push_back(std::move(text));
  }
  return out;
}

void prepare() {
  Files& f = files();
  // The process id in the name keeps two runs at the same time from writing into, or removing,
  // each other's files.
  f.dir = fs::temp_directory_path() / ("tarnelo-bench-ical-" + std::to_string(::getpid()));
  f.large = f.dir / "large.ics";
  f.month = f.dir / "month";
  fs::create_directories(f.month);
  f.large_text = large_calendar();
  // Binary mode keeps the CRLF line ends as they are, so the file has the same bytes as the string
  // that our side parses.
  std::ofstream(f.large, std::ios::binary) << f.large_text;
  f.month_texts = month_objects();
  for (std::size_t i = 0; i < f.month_texts.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "object-%04zu.ics", i);
    std::ofstream(f.month / name, std::ios::binary) << f.month_texts[i];
  }
}

// --------------------------------------------------------------- benchmarks

std::size_t parse_large(const std::string& text) {
  auto parsed = parse_content_lines(text);
  if (!parsed) throw std::runtime_error(to_string(parsed.error()));
  std::size_t events = 0;
  // The text has a single VCALENDAR at the top, hence index 0. Only its direct children are looked
  // at, which passes over the time zone and leaves the alarms inside their events.
  for (const Component& c : (*parsed)[0].components) {
    if (c.name != "VEVENT") continue;
    // Reading the times is part of the measured work. An event whose times cannot be read is not
    // counted, so a total below 20,000 shows up in the benchmark's counter.
    if (component_times(c)) ++events;
  }
  return events;
}

// Parsing and expanding both happen per object on each call, so nothing is carried over between
// iterations. An object that does not parse throws, since skipping it would make the run look
// faster.
std::size_t month_view(const std::vector<std::string>& texts) {
  std::size_t occurrences = 0;
  for (const std::string& text : texts) {
    auto object = parse_calendar_object(text);
    if (!object) throw std::runtime_error(to_string(object.error()));
    occurrences += expand_occurrences(object->components, kWindowStart, kWindowEnd, std::nullopt).size();
  }
  return occurrences;
}

void BM_ParseLargeCalendar(benchmark::State& state) {
  const std::string& text = files().large_text;
  std::size_t events = 0;
  for (auto _ : state) benchmark::DoNotOptimize(events = parse_large(text));
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeCalendar)->Unit(benchmark::kMillisecond);

void BM_MonthView1000Objects(benchmark::State& state) {
  std::size_t occurrences = 0;
  for (auto _ : state) benchmark::DoNotOptimize(occurrences = month_view(files().month_texts));
  state.counters["occurrences"] = static_cast<double>(occurrences);
}
BENCHMARK(BM_MonthView1000Objects)->Unit(benchmark::kMillisecond);

// Both ends are included: every(-3, -1) gives "-3,-2,-1". With from above to the result is empty.
std::string every(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// The position in this list is the benchmark's argument, so the DenseRange further down must cover
// exactly these six entries; a seventh needs the range raised. The static is built on first use,
// outside the timed loop.
const std::vector<std::pair<std::string, std::string>>& hostile_rules() {
  static const std::vector<std::pair<std::string, std::string>> rules = [] {
    std::string repeated = "FREQ=SECONDLY;BYSECOND=";
    for (int i = 0; i < 100000; ++i) repeated += std::to_string(i % 60) + ",";
    // Ends the list after the last comma. That makes 100,001 values, of which only 60 differ.
    repeated += "0";
    // Starts with a semicolon because it is appended to a rule that already has its FREQ. Seconds
    // go up to 60, the leap second that the standard allows.
    const std::string all_parts = ";BYMONTH=" + every(1, 12) + ";BYMONTHDAY=" + every(1, 31) +
                                  ";BYHOUR=" + every(0, 23) + ";BYMINUTE=" + every(0, 59) +
                                  ";BYSECOND=" + every(0, 60) + ";BYDAY=MO,TU,WE,TH,FR,SA,SU";
    // The first rule selects 24 × 60 × 61 = 87,840 times a day, some 32 million a year. Two others
    // can never match: a one-second period has no second candidate for BYSETPOS=2, and February
    // has no day 30. There, a search that only stepped forward would run on to the limit.
    return std::vector<std::pair<std::string, std::string>>{
        {"every BY part, yearly", "FREQ=YEARLY" + all_parts},
        {"every BY part with BYSETPOS", "FREQ=YEARLY;BYSETPOS=" + every(-366, -1) + "," + every(1, 366) + all_parts},
        {"100,000 repeated BYSECOND values", repeated},
        {"BYSETPOS no period fills", "FREQ=SECONDLY;BYSETPOS=2"},
        {"sparse: SECONDLY in February 30", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30"},
        {"BYWEEKNO with all weeks and days", "FREQ=YEARLY;BYWEEKNO=" + every(-53, -1) + "," + every(1, 53) +
                                                 ";BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=" + every(0, 23)},
    };
  }();
  return rules;
}

void BM_HostileRule(benchmark::State& state) {
  // The readable name is set as the label, because the run's own name holds only the index; main
  // prints the label in its table.
  const auto& [name, text] = hostile_rules()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(name);
  const LocalDateTime start = date::local_days{date::year{2000} / 1 / 1} + std::chrono::seconds{0};
  // The latest representable time is the limit, so the caller's range does not keep the work
  // small.
  const LocalDateTime limit = kMaxLocalDateTime;
  for (auto _ : state) {
    // Parsing sits inside the timed loop on purpose of the measurement: the rule with 100,000
    // values is as much a load on the parser as on the expansion.
    auto rule = parse_rrule(text);
    if (!rule) throw std::runtime_error(to_string(rule.error()));
    benchmark::DoNotOptimize(rrule_occurrences(*rule, start, std::nullopt, limit));
  }
}
BENCHMARK(BM_HostileRule)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// A file's own zone of 64 observances, each with a yearly rule: onsets on 28
// days of every month, or one picked by BYSETPOS; and a daily event in it,
// for a month's view in the year given (past 2100 the zone's onsets are
// worked out from its rules).
const std::vector<std::pair<std::string, std::string>>& hostile_zones() {
  static const std::vector<std::pair<std::string, std::string>> zones = [] {
    const auto zone = [](const std::function<std::string(int)>& rule) {
      std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Hostile\r\n";
      // Each observance gets its own offset, a quarter of an hour after the one before: i = 5
      // gives +0115 and i = 63 gives +1545. No two onsets of different observances can therefore
      // be treated as the same change.
      for (int i = 0; i < 64; ++i) {
        const std::string kind = i % 2 ? "DAYLIGHT" : "STANDARD";
        char offset[16];
        std::snprintf(offset, sizeof offset, "+%02d%02d", i / 4, (i % 4) * 15);
        out += "BEGIN:" + kind + "\r\nDTSTART:16010101T020000\r\nRRULE:" + rule(i) +
               "\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:" + offset + "\r\nEND:" + kind + "\r\n";
      }
      // The calendar is left open here; the event or date text appended later closes it.
      return out + "END:VTIMEZONE\r\n";
    };
    // Each observance has 12 × 28 = 336 onsets a year, so the 64 together make 21,504.
    const std::string daily = zone([](int) {
      return "FREQ=YEARLY;BYMONTH=" + every(1, 12) + ";BYMONTHDAY=" + every(1, 28);
    });
    // Picks the last Sunday of one month, so each observance has a single onset a year. With 64
    // observances over 12 months, five or six fall on the same day and compete for it.
    const std::string by_position = zone([](int i) {
      return "FREQ=YEARLY;BYMONTH=" + std::to_string(1 + i % 12) + ";BYDAY=SU;BYSETPOS=-1";
    });
    const auto event = [](int year) {
      // The year must have four digits, as it is not padded here and BM_HostileZone reads the
      // first four characters back.
      return "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=Hostile:" + std::to_string(year) +
             "0101T090000\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    // 2,000 extra dates and as many exceptions, a year apart.
    std::string dates = "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=Hostile:23000101T090000\r\nRDATE;TZID=Hostile:";
    // The added dates are in June and the exceptions in July, so no exception cancels a date and
    // both lists stay at full length.
    for (int y = 2301; y <= 4300; ++y) dates += (y > 2301 ? "," : "") + std::to_string(y) + "0601T090000";
    dates += "\r\nEXDATE;TZID=Hostile:";
    for (int y = 2301; y <= 4300; ++y) dates += (y > 2301 ? "," : "") + std::to_string(y) + "0701T090000";
    dates += "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The order is again the benchmark's argument, matched by DenseRange(0, 4).
    return std::vector<std::pair<std::string, std::string>>{
        {"64 observances, onsets daily, 2024", daily + event(2024)},
        {"64 daily observances, 4,000 dates, 2300", daily + dates},
        {"64 observances, onsets daily, 2200", daily + event(2200)},
        {"64 observances by BYSETPOS, 2200", by_position + event(2200)},
        {"64 observances by BYSETPOS, 9000", by_position + event(9000)},
    };
  }();
  return zones;
}

void BM_HostileZone(benchmark::State& state) {
  const auto& [name, text] = hostile_zones()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(name);
  // The object is parsed once before the loop, so unlike BM_HostileRule this times the expansion
  // alone.
  auto object = parse_calendar_object(text);
  if (!object) throw std::runtime_error(to_string(object.error()));
  const Property* start = find_property(find_master_component(object->components)->properties, "DTSTART");
  // Takes the year from the event's own start, so the window follows the text: 23000101T090000
  // gives January 2300.
  const int year = std::stoi(start->value.substr(0, 4));
  const UtcDateTime from = date::sys_days{date::year{year} / 1 / 1} + std::chrono::seconds{0};
  const UtcDateTime to = date::sys_days{date::year{year} / 2 / 1} + std::chrono::seconds{0};
  for (auto _ : state) benchmark::DoNotOptimize(expand_occurrences(object->components, from, to, std::nullopt));
}
BENCHMARK(BM_HostileZone)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Keeps the mean real time of every run, in milliseconds, by name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console table; the override only adds the recording.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double ms = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit) /
                        benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond);
      // The key includes the argument, as in "BM_HostileRule/0". A later run with the same name
      // replaces the earlier one.
      times[run.benchmark_name()] = ms;
      labels[run.benchmark_name()] = run.report_label;
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, std::string> labels;
};

}  // namespace

int main(int argc, char** argv) {
  bool peer = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Our own flag is taken out before the rest, program name included, goes to Google Benchmark.
    if (std::string_view(argv[i]) == "--no-peer") {
      peer = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  // Must come before the summary line and the benchmarks, which all read the generated texts.
  prepare();
  const Files& f = files();
  std::printf("large calendar: %.1f MB, %zu events; month view: %zu objects\n",
              static_cast<double>(f.large_text.size()) / 1e6, parse_large(f.large_text), f.month_texts.size());

  benchmark::Initialize(&count, args.data());
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  std::printf("\ncrafted recurrence rules and zones (each must finish in under 1 s):\n");
  bool bounded = true;
  // Only benchmarks that ran are in the map, so a filter on the command line also narrows what is
  // judged here.
  for (const auto& [name, ms] : recorder.times) {
    if (name.rfind("BM_HostileRule", 0) != 0 && name.rfind("BM_HostileZone", 0) != 0) continue;
    std::printf("  %-40s %9.2f ms  %s\n", recorder.labels[name].c_str(), ms, ms < 1000 ? "ok" : "TOO SLOW");
    // One slow case is enough to turn the result false for good, and exactly 1,000 ms already
    // counts as too slow.
    bounded = bounded && ms < 1000;
  }

  if (peer) {
    tarnelo::testing::ProcessOptions options;
    options.timeout_seconds = 900;
    const auto run = tarnelo::testing::run_process({TARNELO_PYTHON3, TARNELO_ICAL_PEER, f.large.string(),
                                                    f.month.string(), format_utc_date_time(kWindowStart),
                                                    format_utc_date_time(kWindowEnd)},
                                                   options);
    // A failing peer is reported but leaves the exit code alone, which depends only on the crafted
    // cases.
    if (run.exit_code != 0) {
      std::fprintf(stderr, "python peer failed: %s\n", run.err.c_str());
    } else {
      const auto result = nlohmann::json::parse(run.out);
      const double ours_parse = recorder.times["BM_ParseLargeCalendar"];
      const double ours_month = recorder.times["BM_MonthView1000Objects"];
      // The peer reports seconds; this brings them to the recorder's milliseconds. The speed-up is
      // peer over ours, so 500 ms against 50 ms prints 10.0x.
      const double peer_parse = result["parse_seconds"].get<double>() * 1000;
      const double peer_month = result["month_seconds"].get<double>() * 1000;
      std::printf("\nagainst python3-icalendar + python3-dateutil (same files, same run):\n");
      std::printf("  %-36s %10s %12s %10s\n", "", "ours (ms)", "python (ms)", "speed-up");
      std::printf("  %-36s %10.1f %12.1f %9.1fx\n", "parse 10 MB, 20,000 events", ours_parse, peer_parse,
                  peer_parse / ours_parse);
      std::printf("  %-36s %10.1f %12.1f %9.1fx\n", "month view, 1,000 recurring objects", ours_month,
                  peer_month, peer_month / ours_month);
      // The peer counts starts inside the window with pytz's fixed offsets;
      // ours counts occurrences that overlap it, in the zone's own rules.
      std::printf("  occurrences in the month: ours %zu, python %lld (counted differently at the edges)\n",
                  month_view(f.month_texts), result["occurrences"].get<long long>());
    }
  }
  // Comes after the peer has finished, since it reads these files.
  fs::remove_all(f.dir);
  benchmark::Shutdown();
  return bounded ? 0 : 1;
}
