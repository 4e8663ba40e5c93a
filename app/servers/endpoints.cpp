/*
 * Keeps the agent's endpoints in step with what the device has stored: provider settings, keychain
 * entries and server accounts. Server endpoints are registered from stored tokens in
 * refresh_agent_endpoints and again when a session renews its token; both ways end in
 * register_server_endpoint. Request forms travel in the other direction: what a client learns is
 * saved in the preferences first and then put into the live endpoint. The callbacks made here hold
 * the state weakly and do nothing once it is gone.
 */
#include "app/servers/endpoints.hpp"

#include "app/servers/server_calls.hpp"
#include "contracts/ids.hpp"

namespace tarnelo::app {

namespace {

agent::AgentError key_store_error(const contracts::ShellError& e) {
  return agent::AgentError::text(agent::AgentErrorKind::KeyStore, e.message);
}

}  // namespace

// Three outcomes stay apart: a keychain failure is the error, an empty optional passes through as
// success without a value, and a found value is handed on.
tl::expected<std::optional<std::string>, agent::AgentError> KeychainSecretSource::get(const std::string& name) {
  auto got = keychain_get(keychain_, name);
  if (!got) return tl::unexpected(key_store_error(got.error()));
  return std::move(*got);
}

tl::expected<void, agent::AgentError> KeychainSecretSource::set(const std::string& name, const std::string& value) {
  auto done = keychain_set(keychain_, name, value);
  if (!done) return tl::unexpected(key_store_error(done.error()));
  return {};
}

tl::expected<void, agent::AgentError> KeychainSecretSource::remove(const std::string& name) {
  auto done = keychain_delete(keychain_, name);
  if (!done) return tl::unexpected(key_store_error(done.error()));
  return {};
}

ShellResult<DeviceEndpoint> check_device_provider(const DeviceProvider& p) {
  // The id is checked before anything is built from it, since it becomes part of the keychain name
  // below.
  if (!contracts::check_name_id(p.id)) return contracts::unexpected(contracts::bad_request_error("invalid provider id: " + p.id));
  DeviceEndpoint e;
  e.id = p.id;
  e.embedding = p.kind == "embedding";
  if (p.adapter == "openai")
    e.kind = agent::ProviderKind::OpenAi;
  else if (p.adapter == "anthropic")
    e.kind = agent::ProviderKind::Anthropic;
  else
    return contracts::unexpected(contracts::bad_request_error("a device provider is openai or anthropic, not " + p.adapter));
  e.default_model = p.default_model;
  e.base_url = p.base_url;
  // The endpoint carries the name of the key, not the key itself: a provider with the id work gets
  // "provider:work". Without a key the field keeps its default.
  if (p.has_key) e.key_name = "provider:" + p.id;
  e.headers = p.headers;
  e.options = p.options;
  return e;
}

// Each level is checked for its type before use, and a wrong type reads as nothing kept. A model
// with ["no_temperature", "x"] gets a form with only no_temperature set, since unknown words are
// passed over; an empty array still gives the model an entry, with the default form.
std::map<std::string, agent::RequestForm> kept_request_forms(const Prefs& prefs, const std::string& id) {
  std::map<std::string, agent::RequestForm> out;
  auto all = prefs.extra.find(std::string(kRequestFormsKey));
  if (all == prefs.extra.end() || !all->second.is_object()) return out;
  auto mine = all->second.find(id);
  if (mine == all->second.end() || !mine->is_object()) return out;
  for (const auto& [model, words] : mine->items()) {
    if (!words.is_array()) continue;
    agent::RequestForm form;
    for (const auto& word : words) {
      if (word == kFormCompletionTokens) form.completion_tokens = true;
      if (word == kFormNoTemperature) form.no_temperature = true;
    }
    out[model] = form;
  }
  return out;
}

void forget_request_forms(Prefs& prefs, const std::string& id) {
  auto all = prefs.extra.find(std::string(kRequestFormsKey));
  if (all == prefs.extra.end()) return;
  // The type is tested first because erasing by key throws on a JSON value that is not an object.
  // A member that is no object, or is left empty, is then removed whole.
  if (all->second.is_object()) all->second.erase(id);
  if (!all->second.is_object() || all->second.empty()) prefs.extra.erase(all);
}

void keep_request_forms(AppState& state) {
  state.agent_endpoints->set_form_keeper(
      [weak = state.weak_from_this()](const std::string& id, const std::string& model, agent::RequestForm form) {
        auto s = weak.lock();
        if (!s) return;
        nlohmann::json words = nlohmann::json::array();
        if (form.completion_tokens) words.push_back(kFormCompletionTokens);
        if (form.no_temperature) words.push_back(kFormNoTemperature);
        bool known = false;
        auto saved = update_registry(*s, [&](Prefs& prefs) {
          // Looked up in the same Prefs the change goes into, so a provider removed since the
          // client began its request gets no form stored.
          known = std::any_of(prefs.providers.begin(), prefs.providers.end(),
                              [&](const DeviceProvider& p) { return p.id == id; });
          if (!known) return;
          if (words.empty()) {
            // The common form again: the model's kept form goes.
            auto all = prefs.extra.find(std::string(kRequestFormsKey));
            if (all == prefs.extra.end() || !all->second.is_object()) return;
            auto mine = all->second.find(id);
            if (mine == all->second.end() || !mine->is_object()) return;
            mine->erase(model);
            // Empty levels go from the inside out. The erase ends the iterator's life, so the next
            // test looks at the outer object only.
            if (mine->empty()) all->second.erase(mine);
            if (all->second.empty()) prefs.extra.erase(all);
            return;
          }
          nlohmann::json& all = prefs.extra[std::string(kRequestFormsKey)];
          if (!all.is_object()) all = nlohmann::json::object();
          nlohmann::json& mine = all[id];
          if (!mine.is_object()) mine = nlohmann::json::object();
          // A handful of models per provider at most: an endless list of
          // names each tried once starts over.
          if (mine.size() >= kKeptFormsPerProvider && !mine.contains(model)) mine = nlohmann::json::object();
          // With 32 models kept, a new name ends up as the only entry, while a name already among
          // them just has its words replaced.
          mine[model] = words;
        });
        // The live endpoint changes only after a successful save, so it does not run ahead of the
        // preferences.
        if (!saved || !known) return;
        if (auto endpoint = s->agent_endpoints->device_endpoint(id)) {
          // All of the provider's forms are read back from the saved preferences, so entries
          // dropped by the update leave the endpoint too.
          endpoint->request_forms = kept_request_forms(*saved, id);
          s->agent_endpoints->put_device_endpoint(std::move(*endpoint));
        }
      });
}

void register_server_endpoint(AppState& state, const Ulid& server, const std::string& url, const std::string& token,
                              std::map<std::string, std::string> headers,
                              std::map<std::string, std::string> default_models) {
  ServerEndpoint e;
  e.base = api_base(*state.api_bases, url);
  e.token = token;
  e.default_models = std::move(default_models);
  e.headers = std::move(headers);
  state.agent_endpoints->put_server_endpoint(server, std::move(e));
}

void refresh_agent_endpoints(AppState& state) {
  for (const auto& s : registry_snapshot(state).servers) {
    auto token = keychain_get(state.keychain, "token:" + trim_trailing_slashes(s.url));
    // A failed read and a missing token both skip just this account; the loop goes on with the
    // others.
    if (!token || !*token) continue;
    register_server_endpoint(state, s.server_id, s.url, **token);
  }
}

std::optional<std::string> summary_vault_name(const nlohmann::json& summary) {
  if (!summary.is_object()) return std::nullopt;
  auto it = summary.find("name");
  if (it == summary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> vault_name(const AppState& state, const Ulid& vault) {
  for (const auto& r : vault_records(state))
    if (r.id == vault) return summary_vault_name(r.summary);
  return std::nullopt;
}

std::optional<std::string> vault_name(const std::weak_ptr<AppState>& weak, const Ulid& vault) {
  auto state = weak.lock();
  if (!state) return std::nullopt;
  return vault_name(*state, vault);
}

std::function<void(const std::string&, const std::string&)> make_token_callback(AppState& state) {
  // The state must be owned by a shared_ptr here; otherwise weak_from_this gives an empty pointer
  // and the callback does nothing.
  return [weak = state.weak_from_this()](const std::string& url, const std::string& token) {
    auto s = weak.lock();
    if (!s) return;
    // The renewing request goes on at once; the registration follows.
    s->background_tasks.spawn([weak, url, token](std::stop_token) {
      // The task captures the weak pointer and not s, because a waiting task with a strong one
      // would keep the state alive.
      if (auto held = weak.lock()) refresh_server_endpoint(*held, url, token);
    });
  };
}

void refresh_server_endpoint(AppState& state, const std::string& url, const std::string& token) {
  const std::string cut = trim_trailing_slashes(url);
  for (const ServerRecord& server : registry_snapshot(state).servers) {
    // Only the incoming URL is cut, so this relies on the records holding theirs without a
    // trailing '/'.
    if (server.url != cut) continue;
    register_server_endpoint(state, server.server_id, server.url, token);
    return;
  }
}

}  // namespace tarnelo::app
