#include "agent/tools/tools.hpp"
#include "collections.hpp"
#include "yaml_value.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>
#include <ical/event.hpp>
#include <ical/text.hpp>
#include <ical/value.hpp>

#include <date/date.h>

#include <algorithm>

namespace tarnelo::agent {

namespace {

// What one answer of the tool holds at most.
constexpr std::size_t kMaxToolEvents = 2000;
constexpr std::size_t kMaxToolEventBytes = std::size_t{1} << 20;

// Sorts the events by start and keeps the earliest that fit the answer's
// bounds; true when any were left out.
bool keep_earliest(std::vector<nlohmann::json>& events) {
  std::stable_sort(events.begin(), events.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.at("start").get_ref<const std::string&>() < b.at("start").get_ref<const std::string&>();
  });
  std::size_t kept = 0, bytes = 0;
  for (; kept < events.size(); ++kept) {
    bytes += events[kept].dump().size();
    if (kept == kMaxToolEvents || bytes > kMaxToolEventBytes) break;
  }
  const bool cut = kept < events.size();
  events.resize(kept);
  return cut;
}

// The first ten bytes as a date; the rest of the text is not read.
tl::expected<std::optional<date::year_month_day>, ToolError> date_argument(const nlohmann::json& arguments,
                                                                           const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  auto refuse = [&] { return tl::unexpected(ToolError::invalid(text + " is not YYYY-MM-DD")); };
  // Ten bytes that end inside a character are not a date either.
  if (text.size() < 10 || (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80)) return refuse();
  auto day = parse_whole_date(std::string_view(text).substr(0, 10));
  if (!day) return refuse();
  return day;
}

// The zone calendar.yaml names beside the event file; none on any failure.
std::optional<ical::Zone> calendar_zone(const ToolContext& context, const VaultId& vault, std::string_view file) {
  const auto slash = file.rfind('/');
  auto yaml_path = contracts::child_vault_path(file.substr(0, slash), "calendar.yaml");
  if (!yaml_path) return std::nullopt;
  auto text = read_vault_text(*context.files, vault, *yaml_path);
  if (!text) return std::nullopt;
  auto read = read_yaml_value(*text);
  if (!read || !read->mapping || !read->value.is_object()) return std::nullopt;
  auto it = read->value.find("timezone");
  if (it == read->value.end() || !it->is_string()) return std::nullopt;
  return ical::windows_zone_to_iana(it->get_ref<const std::string&>());
}

ical::UtcDateTime local_to_utc(const std::optional<ical::Zone>& zone, ical::LocalDateTime local) {
  if (zone) return ical::zone_local_to_utc(*zone, local);
  return ical::UtcDateTime{local.time_since_epoch()};
}

// Where an event starts first: its master's DTSTART in the calendar's zone,
// a TZID read as expand_occurrences reads it (the object's own VTIMEZONEs
// too), so the one-second window meets the first occurrence.
std::optional<ical::UtcDateTime> first_start(const ical::Component& object, const std::optional<ical::Zone>& zone) {
  const ical::Component* master = ical::find_master_component(object.components);
  if (!master) return std::nullopt;
  const ical::Property* dtstart = nullptr;
  for (const auto& p : master->properties)
    if (ical::iequals_ascii(p.name, "DTSTART")) {
      dtstart = &p;
      break;
    }
  if (!dtstart) return std::nullopt;
  const ical::ObjectZones own = ical::object_zones(object.components);
  auto value = ical::parse_datetime_property(*dtstart, &own);
  if (!value) return std::nullopt;
  return std::visit(
      [&](const auto& v) -> ical::UtcDateTime {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ical::DateValue::Utc>) return v.time;
        else if constexpr (std::is_same_v<T, ical::DateValue::Zoned>) return ical::zone_local_to_utc(v.zone, v.time);
        else return local_to_utc(zone, value->wall_clock());
      },
      value->value);
}

nlohmann::json null_or(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

class CalendarQueryTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "calendar_query"; }
  std::string_view description() const override {
    return "Lists calendar events in the readable calendars, optionally within a date range and one calendar.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"from", {{"type", "string"}, {"description", "YYYY-MM-DD inclusive"}}},
              {"to", {{"type", "string"}, {"description", "YYYY-MM-DD inclusive"}}},
              {"calendar", {{"type", "string"}}},
              {"vault", {{"type", "string"}}}}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    if (!arguments.is_object()) arguments = nlohmann::json::object();
    auto from = date_argument(arguments, "from");
    TARNELO_TRY(from);
    auto to = date_argument(arguments, "to");
    TARNELO_TRY(to);
    std::optional<std::string> only;
    if (auto it = arguments.find("calendar"); it != arguments.end() && it->is_string()) only = it->get<std::string>();
    auto files = list_collection_files(ctx(), *vault, "Calendar", ".ics");
    TARNELO_TRY(files);

    // The answer goes to the model whole: a few rules that repeat every
    // second must not make it unbounded. Past the bounds the earliest
    // events are kept and the answer says it was cut.
    std::vector<nlohmann::json> events;
    std::size_t text_bytes = 0;
    bool cut = false;
    const ical::ExpandLimits limits{kMaxToolEvents, kMaxToolEventBytes};
    for (const auto& file : *files) {
      if (only && file.collection != *only) continue;
      auto text = read_vault_text(*ctx().files, *vault, file.path);
      TARNELO_TRY(text);
      const auto zone = calendar_zone(ctx(), *vault, file.path);
      auto object = ical::parse_calendar_object(*text);
      if (!object) continue;
      std::vector<ical::Occurrence> occurrences;
      if (*from || *to) {
        const auto window_start =
            *from ? local_to_utc(zone, ical::LocalDateTime{date::local_days{**from}}) : ical::kMinDateTime;
        const auto window_end =
            *to ? local_to_utc(zone, ical::LocalDateTime{date::local_days{**to} + date::days{1}}) : ical::kMaxDateTime;
        occurrences = ical::expand_occurrences(object->components, window_start, window_end, zone, limits);
      } else {
        // Without a range an event is listed once, at its first start.
        auto first = first_start(*object, zone);
        if (!first) continue;
        occurrences = ical::expand_occurrences(object->components, *first, *first + std::chrono::seconds{1}, zone,
                                               ical::ExpandLimits{1, SIZE_MAX});
        if (occurrences.size() > 1) occurrences.resize(1);
      }
      for (const auto& o : occurrences) {
        text_bytes += ical::occurrence_text_bytes(o);
        events.push_back({{"id", o.uid},
                          {"calendar", file.collection},
                          {"summary", o.summary},
                          {"start", ical::json_date_text(o.start)},
                          {"end", ical::json_date_text(o.end)},
                          {"allDay", o.all_day},
                          {"rrule", null_or(o.rrule)},
                          {"location", null_or(o.location)},
                          {"description", null_or(o.description)},
                          {"path", file.path}});
      }
      // A later file may still hold earlier events, so what is gathered is
      // cut back to the earliest ones whenever it holds twice the answer.
      if (events.size() > 2 * kMaxToolEvents || text_bytes > 2 * kMaxToolEventBytes) {
        keep_earliest(events);
        cut = true;
        text_bytes = 0;
        for (const auto& e : events) text_bytes += e.dump().size();
      }
    }
    cut = keep_earliest(events) || cut;
    nlohmann::json answer{{"events", std::move(events)}};
    if (cut) answer["truncated"] = true;
    return answer.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_calendar_query_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<CalendarQueryTool>(std::move(context));
}

}  // namespace tarnelo::agent
