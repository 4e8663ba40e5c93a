#include "app/messages/frame.hpp"
#include "base/excerpt.hpp"

#include "base/codec.hpp"
#include "base/path_segment.hpp"
#include "contracts/conversions.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

ShellResult<MessagesBase> messages_base(const AppState& state, std::string_view vault) {
  auto id = contracts::vault_id_error(vault);
  TARNELO_TRY(id);
  auto record = find_vault_record(state, id->value);
  TARNELO_TRY(record);
  const std::string canonical = id->str();
  return MessagesBase{record->server, "/vaults/" + canonical + "/messages", canonical};
}

ShellResult<std::string> check_user_id(std::string_view text) {
  auto refuse = [&] { return contracts::unexpected(contracts::bad_request_error("not a user id: " + base::argument_excerpt(text))); };
  if (text.empty() || text.size() > 200 || text.find('@') == std::string_view::npos) return refuse();
  if (text.find_first_of("#%/?\\") != std::string_view::npos) return refuse();
  std::size_t pos = 0;
  while (pos < text.size())
    if (base::is_unicode_white_space(base::utf8_next(text, pos))) return refuse();
  return std::string(text);
}

ShellResult<std::string> messaging_account_of(const AppState& state, std::string_view server) {
  const std::string trimmed = trim_trailing_slashes(server);
  const Prefs prefs = registry_snapshot(state);
  for (const auto& record : prefs.servers) {
    if (record.url != trimmed) continue;
    if (!contracts::check_username(record.username))
      return contracts::unexpected(contracts::internal_error("invalid username: " + record.username));
    return record.username + "@" + record.server_id.str();
  }
  return contracts::unexpected(contracts::not_found_error("no account on " + std::string(server)));
}

std::string user_path_segment(std::string_view user) {
  std::string segment = base::path_segment(user);
  for (std::size_t at; (at = segment.find("%40")) != std::string::npos;) segment.replace(at, 3, "@");
  return segment;
}

ShellResult<EngineSession> hold_messaging_engine(AppState& state, const std::string& server) {
  auto handle = messaging_engine(state, server);
  TARNELO_TRY(handle);
  auto calls = new_mls_server(state.shared_from_this(), server);
  auto hold = EngineHold::take(*handle);
  TARNELO_TRY(hold);
  return EngineSession{std::move(calls), std::move(*hold)};
}

}  // namespace tarnelo::app
