// The model providers of this device: a record in the list `providers` of
// prefs.json, its API key in the secret store under "provider:{id}", and its
// endpoint in the assistant's endpoint registry.
//
// A put is built and checked whole before anything is written: a refused put
// leaves the secret store, prefs.json and the endpoints exactly as they were.
// Applied, it touches them in this order: key, settings (saved under the
// settings lock), endpoint (after that lock is released). The key never
// reaches prefs.json, an answer or a log line.
//
// Provider ids: 1 to 64 ASCII letters, digits, '.', '_' or '-'; a refused id
// is bad_request "invalid provider id: {id}" (as passed, untrimmed).
//
// All functions are called from command bodies; they block on the secret
// store and on prefs.json and are safe from any thread.
#pragma once

#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace tarnelo::app {

// "provider:{id}"
std::string provider_key_entry(std::string_view id);

// bad_request "invalid provider id: {id}"
ShellResult<void> check_provider_id(std::string_view id);

// The UI form: {adapter, baseUrl?, defaultModel, hasKey, id, kind, owner},
// keys in byte order; never the key, the headers or the options. The owner
// is the first account's "username@serverId", or "me@device" without one.
nlohmann::json device_provider_json(const AppState& state, const DeviceProvider& provider);

// Creates or replaces the device provider `id` from the UI's provider JSON
// ("apiKey": a text stores it, "" removes it, anything else keeps it) and
// answers device_provider_json of the stored record.
ShellResult<nlohmann::json> put_device_provider(AppState& state, const std::string& id, const nlohmann::json& provider);

// Removes every record with this id (prefs.json saved), the endpoint, then
// the key; an unknown id is no error. Answers {}.
ShellResult<nlohmann::json> delete_device_provider(AppState& state, const std::string& id);

// Sends one tiny request through the provider's endpoint and reads the whole
// answer: {error?, latencyMs, model, ok}, keys in byte order. A provider
// failure is an answer with "ok" false; only an unknown id (not_found "no
// provider {id}") or a stored id that breaks the rule fails the call. The
// whole answer must come within kProviderTestLimit, else "timed out".
inline constexpr std::chrono::seconds kProviderTestLimit{30};
ShellResult<nlohmann::json> test_device_provider(AppState& state, const std::string& id);

}  // namespace tarnelo::app
