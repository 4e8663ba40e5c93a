#include "app/push/push.hpp"

#include "app/keychain.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "http/status.hpp"
#include "base/try.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <cstdlib>

namespace tarnelo::app {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool valid_scalar(std::span<const std::uint8_t, 32> d) {
  bool zero = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(d.begin(), d.end(), kP256Order.begin(), kP256Order.end());
}

// Trims white space and trailing '=' before the strict decoder.
std::optional<base::Bytes> loose_b64(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base::base64url_decode(text);
}

struct StoredPair {
  std::string first;
  std::string second;
};

// {"a":…,"b":…} (other members ignored, a repeated one refused) or [a, b].
std::optional<StoredPair> read_pair(std::string_view text, const char* a, const char* b) {
  auto node = base::json::parse(text);
  if (!node) return std::nullopt;
  StoredPair out;
  if (node->is_array()) {
    const auto& items = node->items;
    if (items.size() != 2 || !items[0].is_string() || !items[1].is_string()) return std::nullopt;
    return StoredPair{items[0].str, items[1].str};
  }
  if (!node->is_object()) return std::nullopt;
  int seen_a = 0, seen_b = 0;
  for (const auto& m : node->members) {
    if (m.key != a && m.key != b) continue;
    if (!m.value.is_string()) return std::nullopt;
    (m.key == a ? seen_a : seen_b)++;
    (m.key == a ? out.first : out.second) = m.value.str;
  }
  if (seen_a != 1 || seen_b != 1) return std::nullopt;
  return out;
}

ShellError relay_error(std::string text) {
  return ShellError{contracts::ErrorCode::Unavailable, "push relay: " + std::move(text)};
}

ShellResult<std::string> register_at_relay(AppState& state, const std::string& token) {
  platform::http::Request request;
  request.method = "POST";
  request.url = push_relay_base() + "/v1/register";
  set_json_body(request, nlohmann::json{{"deviceToken", token}, {"platform", "fcm"}});
  auto response = state.http_client->send(request);
  if (!response) return contracts::unexpected(relay_error(response.error().message));
  if (!response->success()) {
    return contracts::unexpected(relay_error(platform::http::status_text(response->status)));
  }
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return contracts::unexpected(relay_error("the answer is not JSON"));
  auto it = body.is_object() ? body.find("relayToken") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_string() || it->get<std::string>().empty())
    return contracts::unexpected(relay_error("no relayToken"));
  return it->get<std::string>();
}

ShellResult<PushKeys> settle_push_keys(AppState& state) {
  auto stored = keychain_get(state.keychain, "push-keys");
  TARNELO_TRY(stored);
  if (*stored) {
    auto keys = read_stored_push_keys(**stored);
    sodium_memzero((*stored)->data(), (*stored)->size());
    if (keys) return std::move(*keys);
  }
  PushKeys keys;
  randombytes_buf(keys.auth.data(), keys.auth.size());
  do randombytes_buf(keys.private_key.data(), keys.private_key.size());
  while (!valid_scalar(keys.private_key));
  std::string text = base::json::dump_compact(nlohmann::ordered_json{
      {"private", base::base64url_encode(keys.private_key)}, {"auth", base::base64url_encode(keys.auth)}});
  auto written = keychain_set(state.keychain, "push-keys", text);
  sodium_memzero(text.data(), text.size());
  TARNELO_TRY(written);
  return keys;
}

ShellResult<nlohmann::json> post_push_registration(AppState& state, const std::string& server,
                                                   const std::string& transport, const std::string& endpoint,
                                                   const PushKeys& keys) {
  auto pub = p256_public_key(keys.private_key);
  if (!pub) return contracts::unexpected(contracts::internal_error("push keys: not a P-256 key"));
  nlohmann::json body{{"endpoint", endpoint},
                      {"keys", {{"auth", base::base64url_encode(keys.auth)}, {"p256dh", base::base64url_encode(*pub)}}},
                      {"transport", transport}};
  return server_json(state, server, "POST", "/devices/me/push", body);
}

}  // namespace

PushKeys::~PushKeys() {
  sodium_memzero(private_key.data(), private_key.size());
  sodium_memzero(auth.data(), auth.size());
}

std::optional<std::array<std::uint8_t, 65>> p256_public_key(std::span<const std::uint8_t, 32> private_key) {
  if (!valid_scalar(private_key)) return std::nullopt;
  std::optional<std::array<std::uint8_t, 65>> out;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  if (group && d && point && EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1) {
    std::array<std::uint8_t, 65> bytes{};
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, bytes.data(), bytes.size(), nullptr) == 65)
      out = bytes;
  }
  EC_POINT_free(point);
  BN_clear_free(d);
  EC_GROUP_free(group);
  return out;
}

std::optional<PushKeys> read_stored_push_keys(std::string_view text) {
  auto pair = read_pair(text, "private", "auth");
  if (!pair) return std::nullopt;
  auto priv = loose_b64(pair->first);
  auto auth = loose_b64(pair->second);
  std::optional<PushKeys> keys;
  if (priv && auth && priv->size() >= 24 && priv->size() <= 32 && auth->size() == 16) {
    PushKeys k;
    std::copy(priv->begin(), priv->end(), k.private_key.begin() + (32 - priv->size()));
    std::copy(auth->begin(), auth->end(), k.auth.begin());
    if (valid_scalar(k.private_key)) keys = k;
  }
  if (priv) sodium_memzero(priv->data(), priv->size());
  if (auth) sodium_memzero(auth->data(), auth->size());
  return keys;
}

std::string push_relay_base() {
  std::string base = kBuiltInPushRelay;
  if (const char* env = std::getenv("TARNELO_PUSH_RELAY"); env && *env && base::is_valid_utf8(env)) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ShellResult<PushState> push_state(AppState& state, DevicePush& push) {
  const auto& service = push.service;
  if (!service) return PushState{};
  auto status = service->status();
  TARNELO_TRY(status);
  auto granted = service->permission_granted();
  const bool allowed = !granted || *granted;
  bool settings = false;
  if (!allowed) {
    auto needs = service->permission_needs_settings();
    settings = needs && *needs;
  }
  const Prefs prefs = registry_snapshot(state);
  std::string permission = "granted";
  if (!allowed) {
    auto it = prefs.extra.find("pushPermission");
    permission = it != prefs.extra.end() && it->second.is_string() ? "off" : "explain";
  }
  auto outcomes = push.outcomes.read([](const auto& m) { return m; });
  PushState out;
  out.available = true;
  for (const ServerRecord& r : prefs.servers) {
    PushServerState s{r.name, r.url, std::nullopt, std::nullopt};
    if (outcomes) {
      if (auto it = outcomes->find(r.url); it != outcomes->end()) {
        if (it->second.registered) s.registered = true;
        else s.error = it->second.error;
      }
    }
    out.servers.push_back(std::move(s));
  }
  out.choices = status->choices;
  out.distributor.emplace(status->distributor);
  out.permission = permission;
  out.permission_settings = settings;
  out.transport = status->transport;
  return out;
}

ShellResult<PushStatus> register_push(AppState& state, DevicePush& push) {
  if (!push.service) return contracts::unexpected(contracts::internal_error("no push service"));
  PushService& service = *push.service;
  auto status = service.status();
  TARNELO_TRY(status);
  auto keys = settle_push_keys(state);
  TARNELO_TRY(keys);
  std::optional<std::string> relay_endpoint;
  const Prefs prefs = registry_snapshot(state);
  for (const ServerRecord& r : prefs.servers) {
    auto token = server_token(state, r.url);
    if (!token) continue;
    sodium_memzero(token->data(), token->size());
    ShellResult<nlohmann::json> done = nlohmann::json();
    if (status->transport == "unifiedpush") {
      auto vapid = server_json(state, r.url, "GET", "/devices/me/push/vapid");
      if (!vapid) {
        done = contracts::unexpected(vapid.error());
      } else if (!vapid->is_object() || !vapid->contains("publicKey") || !(*vapid)["publicKey"].is_string()) {
        done = contracts::unexpected(contracts::internal_error("no VAPID key from the server"));
      } else if (auto endpoint = service.unifiedpush_endpoint(r.url, (*vapid)["publicKey"].get<std::string>(), r.name);
                 !endpoint) {
        done = contracts::unexpected(endpoint.error());
      } else {
        done = post_push_registration(state, r.url, "unifiedpush", *endpoint, *keys);
      }
    } else if (status->transport == "fcm") {
      auto endpoint = [&]() -> ShellResult<std::string> {
        if (relay_endpoint) return *relay_endpoint;
        auto fcm = service.fcm_token();
        TARNELO_TRY(fcm);
        auto stored = keychain_get(state.keychain, "push-relay");
        TARNELO_TRY(stored);
        std::optional<std::string> relay_token;
        if (*stored)
          if (auto rec = read_pair(**stored, "deviceToken", "relayToken"); rec && rec->first == *fcm)
            relay_token = rec->second;
        if (!relay_token) {
          auto fresh = register_at_relay(state, *fcm);
          TARNELO_TRY(fresh);
          auto written = keychain_set(state.keychain, "push-relay",
                                      base::json::dump_compact(nlohmann::ordered_json{
                                          {"deviceToken", *fcm}, {"relayToken", *fresh}}));
          TARNELO_TRY(written);
          relay_token = *fresh;
        }
        // The relay's token is one path segment, whatever it holds.
        relay_endpoint = push_relay_base() + "/v1/push/" + path_segment(*relay_token);
        return *relay_endpoint;
      }();
      done = endpoint ? post_push_registration(state, r.url, "fcm", *endpoint, *keys)
                      : ShellResult<nlohmann::json>(contracts::unexpected(endpoint.error()));
    } else {
      done = server_json(state, r.url, "DELETE", "/devices/me/push");
    }
    PushOutcome outcome;
    if (done) {
      outcome.registered = true;
      log::info("tarnelo_lib::push", "push registered", {{"server", r.url}, {"transport", status->transport}});
    } else {
      outcome.error = done.error().message;
      log::warn("tarnelo_lib::push", "push registration failed",
                {{"server", r.url}, {"transport", status->transport}, {"error", outcome.error}});
    }
    (void)push.outcomes.write([&](auto& m) { m[r.url] = outcome; });
  }
  return std::move(*status);
}

}  // namespace tarnelo::app
