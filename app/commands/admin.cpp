// The administration group: twelve commands, each one server call.
#include "app/commands/admin_commands.hpp"
#include "base/excerpt.hpp"

#include "app/commands/mod.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/conversions.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

#include <array>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

constexpr std::array<std::string_view, 7> kRuleSets = {"system", "chat", "ingest", "index", "delegated", "brief", "lint"};

struct AdminServerArgs {
  std::string server;
  static constexpr std::string_view json_name = "ServerArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &AdminServerArgs::server)}; }
};

struct SettingsArgs {
  std::string server;
  nlohmann::json settings;
  static constexpr std::string_view json_name = "SettingsArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &SettingsArgs::server), json::field("settings", &SettingsArgs::settings)};
  }
};

struct PeerAddArgs {
  std::string server;
  std::string kind;
  std::string id;
  static constexpr std::string_view json_name = "PeerAddArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &PeerAddArgs::server), json::field("kind", &PeerAddArgs::kind),
                      json::field("id", &PeerAddArgs::id)};
  }
};

struct PeerRemoveArgs {
  std::string server;
  std::string id;
  static constexpr std::string_view json_name = "PeerRemoveArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &PeerRemoveArgs::server), json::field("id", &PeerRemoveArgs::id)};
  }
};

struct AdminVaultArgs {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &AdminVaultArgs::vault)}; }
};

struct JobArgs {
  std::string vault;
  std::string name;
  static constexpr std::string_view json_name = "JobArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &JobArgs::vault), json::field("name", &JobArgs::name)};
  }
};

struct RunArgs {
  std::string vault;
  std::string run_id;
  static constexpr std::string_view json_name = "RunArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RunArgs::vault), json::field("runId", &RunArgs::run_id)};
  }
};

struct RuleArgs {
  std::string vault;
  std::string name;
  static constexpr std::string_view json_name = "RuleArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RuleArgs::vault), json::field("name", &RuleArgs::name)};
  }
};

struct RulePutArgs {
  std::string vault;
  std::string name;
  std::string text;
  static constexpr std::string_view json_name = "RulePutArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &RulePutArgs::vault), json::field("name", &RulePutArgs::name),
                      json::field("text", &RulePutArgs::text)};
  }
};

ShellResult<nlohmann::json> admin_get(AppState& state, const std::string& server, std::string_view path) {
  return server_json(state, server, "GET", path);
}

// --- the server itself ---

ShellResult<nlohmann::json> settings_get(AppState& state, AdminServerArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return admin_get(state, *url, "/settings");
}

ShellResult<nlohmann::json> settings_put(AppState& state, SettingsArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return server_json(state, *url, "PUT", "/settings", args.settings);
}

ShellResult<nlohmann::json> tunnel_status(AppState& state, AdminServerArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return admin_get(state, *url, "/tunnel/status");
}

ShellResult<nlohmann::json> tunnel_peer_add(AppState& state, PeerAddArgs args) {
  if (args.kind != "device" && args.kind != "server")
    return unexpected(contracts::bad_request_error("kind is device or server"));
  auto id = check_admin_id("peer id", args.id);
  TARNELO_TRY(id);
  // Written with sorted keys, which is the order id, kind, publicKey; the
  // server makes the key pair, so publicKey stays empty.
  const nlohmann::json body = {{"id", *id}, {"kind", args.kind}, {"publicKey", ""}};
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return server_json(state, *url, "POST", "/tunnel/peers", body);
}

ShellResult<Done> tunnel_peer_remove(AppState& state, PeerRemoveArgs args) {
  auto id = check_admin_id("peer id", args.id);
  TARNELO_TRY(id);
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  auto answer = server_json(state, *url, "DELETE", "/tunnel/peers/" + *id);
  TARNELO_TRY(answer);
  return Done{};
}

ShellResult<nlohmann::json> groups_list(AppState& state, AdminServerArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return admin_get(state, *url, "/groups");
}

// --- one vault ---

ShellResult<nlohmann::json> grants_list(AppState& state, AdminVaultArgs args) {
  auto target = admin_vault_server(state, args.vault);
  TARNELO_TRY(target);
  return admin_get(state, target->server, "/vaults/" + target->vault + "/grants");
}

ShellResult<nlohmann::json> jobs_list(AppState& state, AdminVaultArgs args) {
  auto target = admin_vault_server(state, args.vault);
  TARNELO_TRY(target);
  return admin_get(state, target->server, "/vaults/" + target->vault + "/jobs");
}

ShellResult<nlohmann::json> job_run(AppState& state, JobArgs args) {
  auto target = admin_vault_server(state, args.vault);
  TARNELO_TRY(target);
  auto name = check_admin_id("job name", args.name);
  TARNELO_TRY(name);
  return server_json(state, target->server, "POST", "/vaults/" + target->vault + "/jobs/" + *name + "/run");
}

ShellResult<nlohmann::json> run_get(AppState& state, RunArgs args) {
  auto target = admin_vault_server(state, args.vault);
  TARNELO_TRY(target);
  auto run = check_admin_id("run id", args.run_id);
  TARNELO_TRY(run);
  return admin_get(state, target->server, "/jobs/runs/" + *run);
}

// --- rule texts: raw Markdown both ways, no status word ---

ShellResult<std::string> rule_path(AppState& state, std::string_view vault, std::string_view name,
                                   std::string& server) {
  auto target = admin_vault_server(state, vault);
  TARNELO_TRY(target);
  auto set = check_rule_set(name);
  TARNELO_TRY(set);
  server = target->server;
  return "/vaults/" + target->vault + "/agent/rules/" + *set;
}

// A rule set's Markdown, empty where the vault has none.
struct RuleText {
  std::string text;
  static constexpr std::string_view json_name = "RuleText";
  static constexpr auto json_fields() { return std::tuple{json::field("text", &RuleText::text)}; }
};

ShellResult<RuleText> rules_get(AppState& state, RuleArgs args) {
  std::string server;
  auto path = rule_path(state, args.vault, args.name, server);
  TARNELO_TRY(path);
  auto request = authorized_request(state, server, "GET", *path);
  TARNELO_TRY(request);
  auto response = state.http_client->send(*request);
  if (!response) return unexpected(server_unreachable(response.error()));
  if (response->status == 404) return RuleText{};
  if (!response->success()) return unexpected(parse_api_error(response->status, response->body));
  return RuleText{base::utf8_lossy(response->body)};
}

ShellResult<Done> rules_put(AppState& state, RulePutArgs args) {
  std::string server;
  auto path = rule_path(state, args.vault, args.name, server);
  TARNELO_TRY(path);
  auto request = authorized_request(state, server, "PUT", *path);
  TARNELO_TRY(request);
  request->set_header("Content-Type", "text/markdown");
  request->body = std::move(args.text);
  auto answer = server_api_call(*state.http_client, *request);
  TARNELO_TRY(answer);
  return Done{};
}

}  // namespace

ShellResult<std::string> check_admin_id(std::string_view what, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '@' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return unexpected(contracts::bad_request_error("not a valid " + std::string(what) + ": " + base::argument_excerpt(id)));
  return std::string(id);
}

ShellResult<std::string> check_rule_set(std::string_view name) {
  for (std::string_view set : kRuleSets)
    if (set == name) return std::string(set);
  return unexpected(contracts::bad_request_error("not a rule set: " + base::argument_excerpt(name)));
}

ShellResult<AdminVaultTarget> admin_vault_server(AppState& state, std::string_view vault) {
  auto id = contracts::vault_id_error(vault);
  TARNELO_TRY(id);
  auto record = find_vault_record(state, id->value);
  TARNELO_TRY(record);
  return AdminVaultTarget{record->server, id->str()};
}

TARNELO_BODY(settings_get, AdminServerArgs, &settings_get);
TARNELO_BODY(settings_put, SettingsArgs, &settings_put);
TARNELO_BODY(tunnel_status, AdminServerArgs, &tunnel_status);
TARNELO_BODY(tunnel_peer_add, PeerAddArgs, &tunnel_peer_add);
TARNELO_BODY(tunnel_peer_remove, PeerRemoveArgs, &tunnel_peer_remove);
TARNELO_ANSWER(tunnel_peer_remove, Done);
TARNELO_BODY(groups_list, AdminServerArgs, &groups_list);
TARNELO_BODY(grants_list, AdminVaultArgs, &grants_list);
TARNELO_BODY(jobs_list, AdminVaultArgs, &jobs_list);
TARNELO_BODY(job_run, JobArgs, &job_run);
TARNELO_BODY(run_get, RunArgs, &run_get);
TARNELO_BODY(rules_get, RuleArgs, &rules_get);
TARNELO_ANSWER(rules_get, RuleText);
TARNELO_BODY(rules_put, RulePutArgs, &rules_put);
TARNELO_ANSWER(rules_put, Done);

}  // namespace tarnelo::app
