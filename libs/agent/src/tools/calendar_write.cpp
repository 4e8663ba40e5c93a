#include "agent/tools/tools.hpp"
#include "collections.hpp"

#include "base/time.hpp"
#include "base/try.hpp"
#include <contracts/vault_path.hpp>

#include <date/date.h>


namespace tarnelo::agent {

namespace {

std::optional<std::chrono::sys_seconds> rfc3339_seconds(const std::string& text) {
  auto read = base::parse_rfc3339_instant(text);
  if (!read) return std::nullopt;
  return read->whole;
}

class CalendarWriteTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "calendar_write"; }
  std::string_view description() const override {
    return "Creates a calendar event as an .ics file in a calendar folder in the write scope.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"calendar", {{"type", "string"}, {"description", "Calendar name, or the calendar folder's path"}}},
              {"summary", {{"type", "string"}}},
              {"start", {{"type", "string"}, {"description", "RFC 3339 UTC, or YYYY-MM-DD for an all-day event"}}},
              {"end", {{"type", "string"}}},
              {"location", {{"type", "string"}}},
              {"description", {{"type", "string"}}},
              {"vault", {{"type", "string"}}}}},
            {"required", {"calendar", "summary", "start"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto calendar = text_argument(arguments, "calendar");
    TARNELO_TRY(calendar);
    auto summary = text_argument(arguments, "summary");
    TARNELO_TRY(summary);
    auto start = text_argument(arguments, "start");
    TARNELO_TRY(start);
    auto optional_text = [&](const char* key) -> std::optional<std::string> {
      auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto end = optional_text("end");
    const auto location = optional_text("location");
    const auto description = optional_text("description");

    const std::string id = Ulid::generate().str();
    const std::string folder = calendar->find('/') != std::string::npos ? *calendar : "Calendar/" + *calendar;
    auto path = contracts::check_vault_path(folder + "/" + id + ".ics");
    if (!path) return tl::unexpected(ToolError::invalid(contracts::path_error_text(path.error())));
    TARNELO_TRY(check_write_access(ctx(), *vault, *path));
    auto times = event_time_lines(*start, end);
    if (!times) return tl::unexpected(ToolError::invalid(times.error()));

    const auto now = date::floor<std::chrono::seconds>(base::now_utc());
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tarnelo//agent//EN\r\nBEGIN:VEVENT\r\n";
    text += "UID:" + id + "\r\n";
    text += "DTSTAMP:" + date::format("%Y%m%dT%H%M%SZ", now) + "\r\n";
    text += times->first + "\r\n";
    if (times->second) text += *times->second + "\r\n";
    text += "SUMMARY:" + escape_property_text(*summary) + "\r\n";
    if (location) text += "LOCATION:" + escape_property_text(*location) + "\r\n";
    if (description) text += "DESCRIPTION:" + escape_property_text(*description) + "\r\n";
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto written = write_vault_file(ctx(), *vault, *path, std::move(text));
    TARNELO_TRY(written);
    return nlohmann::json{{"id", id}, {"path", *path}}.dump();
  }
};

}  // namespace

tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> event_time_lines(
    const std::string& start, const std::optional<std::string>& end) {
  if (auto day = parse_whole_date(start)) {
    date::year_month_day end_day = date::year_month_day{date::sys_days{*day} + date::days{1}};
    if (end) {
      auto given = parse_whole_date(*end);
      if (!given) return tl::unexpected(std::string("end must be YYYY-MM-DD for an all-day event"));
      // An end before the start would make an event no reader can place.
      if (date::sys_days{*given} < date::sys_days{*day}) return tl::unexpected(std::string("end must not be before start"));
      end_day = *given;
    }
    if (!end_day.ok() || end_day.year() > date::year{9999})
      return tl::unexpected(std::string("start must be RFC 3339 or YYYY-MM-DD"));
    return std::pair{"DTSTART;VALUE=DATE:" + date::format("%Y%m%d", *day),
                     std::optional<std::string>("DTEND;VALUE=DATE:" + date::format("%Y%m%d", end_day))};
  }
  auto from = rfc3339_seconds(start);
  if (!from) return tl::unexpected(std::string("start must be RFC 3339 or YYYY-MM-DD"));
  std::pair<std::string, std::optional<std::string>> lines{"DTSTART:" + date::format("%Y%m%dT%H%M%SZ", *from),
                                                           std::nullopt};
  if (end) {
    auto to = rfc3339_seconds(*end);
    if (!to) return tl::unexpected(std::string("end must be RFC 3339"));
    if (*to < *from) return tl::unexpected(std::string("end must not be before start"));
    lines.second = "DTEND:" + date::format("%Y%m%dT%H%M%SZ", *to);
  }
  return lines;
}

std::shared_ptr<Tool> make_calendar_write_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<CalendarWriteTool>(std::move(context));
}

}  // namespace tarnelo::agent
