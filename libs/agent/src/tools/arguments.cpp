#include "agent/tools/tools.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

namespace tarnelo::agent {

std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(std::string(key));
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return n > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::vector<VaultId> read_scope_vaults(const ToolContext& context) {
  std::vector<VaultId> seen;
  for (const auto& m : context.access.read_scopes)
    if (std::find(seen.begin(), seen.end(), m.vault) == seen.end()) seen.push_back(m.vault);
  return seen;
}

// date's parser leaves a seconds field it never reads for this pattern unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<date::year_month_day> parse_whole_date(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::year_month_day day{};
  in >> date::parse("%Y-%m-%d", day);
  if (in.fail() || !day.ok() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return day;
}
#pragma GCC diagnostic pop

tl::expected<std::string, ToolError> text_argument(const nlohmann::json& arguments, std::string_view key) {
  if (arguments.is_object()) {
    auto it = arguments.find(std::string(key));
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return tl::unexpected(ToolError::invalid(std::string(key) + " is required"));
}

}  // namespace tarnelo::agent
