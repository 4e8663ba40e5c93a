#include "app/providers/device.hpp"
#include "base/excerpt.hpp"

#include "agent/endpoints.hpp"
#include "app/servers/endpoints.hpp"
#include "contracts/ids.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <chrono>

namespace tarnelo::app {

namespace {

using contracts::unexpected;

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or(const nlohmann::json& object, const char* name, std::string fallback) {
  const nlohmann::json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// What the put does to the key: nothing, store this text, or remove it.
struct KeyStep {
  enum class Kind : std::uint8_t { Keep, Store, Remove } kind = Kind::Keep;
  std::string key;
};

KeyStep key_step(const nlohmann::json& provider) {
  const nlohmann::json* v = member(provider, "apiKey");
  if (!v || !v->is_string()) return {};
  std::string key = v->get<std::string>();
  if (key.empty()) return {KeyStep::Kind::Remove, {}};
  return {KeyStep::Kind::Store, std::move(key)};
}

DeviceProvider build_record(const std::string& id, const nlohmann::json& provider, bool has_key) {
  DeviceProvider p;
  p.id = id;
  p.kind = text_or(provider, "kind", "chat");
  p.adapter = text_or(provider, "adapter", "openai");
  if (const nlohmann::json* b = member(provider, "baseUrl"); b && b->is_string()) p.base_url = b->get<std::string>();
  p.default_model = text_or(provider, "defaultModel", "");
  p.has_key = has_key;
  if (const nlohmann::json* h = member(provider, "headers"); h && h->is_object()) {
    // One value that is not a text drops the whole map, without an error.
    std::map<std::string, std::string> headers;
    bool all_text = true;
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) {
        all_text = false;
        break;
      }
      headers.emplace(name, value.get<std::string>());
    }
    if (all_text) p.headers = std::move(headers);
  }
  if (const nlohmann::json* o = member(provider, "options"); o && o->is_object())
    for (const auto& [name, value] : o->items()) p.options.emplace(name, value);
  return p;
}

std::uint64_t whole_millis(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

agent::Request test_request(std::string model) {
  agent::Request r;
  r.model = std::move(model);
  r.system = "Reply with the single word OK.";
  r.messages.push_back(agent::Message{agent::Role::User, {agent::Text{"ping"}}});
  r.max_tokens = 8;
  r.temperature = 0.0f;
  return r;
}

// The failure text of one test, or nothing when the answer came through
// within kProviderTestLimit: an endpoint that answers slowly, or keeps the
// stream open with keep-alives and nothing else, fails as timed out.
std::optional<std::string> run_test(EndpointRegistry& endpoints, const std::string& id, const std::string& model) {
  const auto deadline = std::chrono::steady_clock::now() + kProviderTestLimit;
  auto client = endpoints.open_endpoint(agent::RunEndpoint::device(id));
  if (!client) return agent::to_shell_error(client.error()).message;
  auto stream = (*client)->stream(test_request(model), agent::StreamLimits{{}, deadline});
  if (!stream) return agent::fmt_provider_error(stream.error());
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto item = stream->next({}, deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
    if (!item) {
      if (stream->ended()) return std::nullopt;
      return agent::fmt_provider_error(agent::ProviderError::timeout(std::string((*client)->name())));
    }
    if (!*item) return agent::fmt_provider_error(item->error());
  }
}

}  // namespace

std::string provider_key_entry(std::string_view id) { return "provider:" + std::string(id); }

ShellResult<void> check_provider_id(std::string_view id) {
  if (!contracts::check_name_id(id)) return unexpected(contracts::bad_request_error("invalid provider id: " + base::argument_excerpt(id)));
  return {};
}

nlohmann::json device_provider_json(const AppState& state, const DeviceProvider& provider) {
  Prefs snapshot = registry_snapshot(state);
  std::string owner = "me@device";
  if (!snapshot.servers.empty()) owner = snapshot.servers.front().username + "@" + snapshot.servers.front().server_id.str();
  nlohmann::json out = {{"id", provider.id},
                        {"kind", provider.kind},
                        {"adapter", provider.adapter},
                        {"defaultModel", provider.default_model},
                        {"hasKey", provider.has_key},
                        {"owner", owner}};
  if (provider.base_url) out["baseUrl"] = *provider.base_url;
  return out;
}

ShellResult<nlohmann::json> put_device_provider(AppState& state, const std::string& id, const nlohmann::json& provider) {
  TARNELO_TRY(check_provider_id(id));
  Prefs snapshot = registry_snapshot(state);
  auto existing = std::find_if(snapshot.providers.begin(), snapshot.providers.end(),
                               [&](const DeviceProvider& p) { return p.id == id; });
  KeyStep key = key_step(provider);
  bool has_key = key.kind == KeyStep::Kind::Store ||
                 (key.kind == KeyStep::Kind::Keep && existing != snapshot.providers.end() && existing->has_key);
  DeviceProvider record = build_record(id, provider, has_key);
  for (const auto& [name, value] : record.options)
    if (base::json::levels_of(value) > kProviderOptionLevels)
      return unexpected(contracts::bad_request_error("the option “" + base::argument_excerpt(name) + "” nests deeper than " +
                                                     std::to_string(kProviderOptionLevels) + " levels"));
  // Checked before the key step, so a refused put cannot replace or wipe the
  // key of the provider already stored under this id.
  auto endpoint = check_device_provider(record);
  TARNELO_TRY(endpoint);

  if (key.kind == KeyStep::Kind::Store) {
    TARNELO_TRY(keychain_set(state.keychain, provider_key_entry(id), key.key));
  } else if (key.kind == KeyStep::Kind::Remove) {
    TARNELO_TRY(keychain_delete(state.keychain, provider_key_entry(id)));
  }

  auto saved = update_registry(state, [&](Prefs& prefs) {
    std::erase_if(prefs.providers, [&](const DeviceProvider& p) { return p.id == id; });
    prefs.providers.push_back(record);
    forget_request_forms(prefs, id);
  });
  TARNELO_TRY(saved);
  state.agent_endpoints->put_device_endpoint(std::move(*endpoint));
  return device_provider_json(state, record);
}

ShellResult<nlohmann::json> delete_device_provider(AppState& state, const std::string& id) {
  TARNELO_TRY(check_provider_id(id));
  // The record goes first: a prefs.json that cannot be written leaves the
  // provider whole, key and all, rather than a record that says it has a
  // key it lost. A key that then cannot be removed is answered; the delete
  // can be asked again.
  auto saved = update_registry(
      state, [&](Prefs& prefs) {
        std::erase_if(prefs.providers, [&](const DeviceProvider& p) { return p.id == id; });
        forget_request_forms(prefs, id);
      });
  TARNELO_TRY(saved);
  state.agent_endpoints->remove_device_endpoint(id);
  TARNELO_TRY(keychain_delete(state.keychain, provider_key_entry(id)));
  return nlohmann::json::object();
}

ShellResult<nlohmann::json> test_device_provider(AppState& state, const std::string& id) {
  std::string model;
  {
    Prefs snapshot = registry_snapshot(state);
    auto found = std::find_if(snapshot.providers.begin(), snapshot.providers.end(),
                              [&](const DeviceProvider& p) { return p.id == id; });
    if (found == snapshot.providers.end()) return unexpected(contracts::not_found_error("no provider " + base::argument_excerpt(id)));
    TARNELO_TRY(check_provider_id(found->id));
    model = found->default_model;
  }
  const auto started = std::chrono::steady_clock::now();
  // The client and its stream are released inside run_test, before the
  // second clock reading.
  std::optional<std::string> failure = run_test(*state.agent_endpoints, id, model);
  const auto ended = std::chrono::steady_clock::now();
  nlohmann::json out = {{"ok", !failure}, {"model", model}, {"latencyMs", whole_millis(started, ended)}};
  if (failure) out["error"] = *failure;
  return out;
}

}  // namespace tarnelo::app
