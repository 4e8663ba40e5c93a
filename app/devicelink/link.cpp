#include "app/devicelink/link.hpp"

#include "app/devicelink/seal.hpp"
#include "app/profiles/keys.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/log.hpp"
#include "contracts/conversions.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <algorithm>
#include <thread>

namespace tarnelo::app {

namespace {
constexpr std::string_view kLinkSignInLog = "tarnelo_lib::devicelink";
}  // namespace

ShellResult<std::pair<std::string, std::string>> fetch_link_keys(AppState& state, const std::string& server,
                                                                 const std::string& code) {
  auto deadline = std::chrono::steady_clock::now() + state.seams.link_wait_limit;
  std::string path = "/auth/link/" + path_segment(code);
  while (true) {
    auto answer = server_json(state, server, "GET", path);
    if (answer) {
      auto text = [&](const char* key) {
        auto it = answer->is_object() ? answer->find(key) : answer->end();
        return answer->is_object() && it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string device_pub = text("devicePub");
      if (!device_pub.empty()) return std::pair{device_pub, text("ephemeralPub")};
      // Announced nothing yet: ask again, but not for ever.
      if (std::chrono::steady_clock::now() >= deadline)
        return contracts::unexpected(contracts::not_found_error("the new device has not scanned the link yet"));
    } else if (answer.error().code != contracts::ErrorCode::NotFound ||
               std::chrono::steady_clock::now() >= deadline) {
      return contracts::unexpected(answer.error());
    }
    std::this_thread::sleep_for(state.seams.link_poll_interval);
  }
}

std::string link_keys_fingerprint(std::string_view device_pub, std::string_view ephemeral_pub) {
  std::string text;
  text.reserve(device_pub.size() + 1 + ephemeral_pub.size());
  text.append(device_pub).append("\n").append(ephemeral_pub);
  return link_fingerprint(text);
}

ScanKeys::ScanKeys(ScanKeys&& o) noexcept
    : device_pub(std::move(o.device_pub)),
      ephemeral_secret(o.ephemeral_secret),
      ephemeral_pub(std::move(o.ephemeral_pub)),
      fingerprint(std::move(o.fingerprint)) {
  sodium_memzero(o.ephemeral_secret.data(), o.ephemeral_secret.size());
}

ScanKeys::~ScanKeys() { sodium_memzero(ephemeral_secret.data(), ephemeral_secret.size()); }

ShellResult<ScanKeys> link_scan_keys(AppState& state, const Ulid& server_id, std::string_view code,
                                     std::string_view first_ephemeral_pub) {
  auto seed = read_device_seed(state);
  TARNELO_TRY(seed);
  if (seed->size() != 32) return contracts::unexpected(contracts::internal_error("seed size"));
  ScanKeys keys;
  keys.device_pub = device_key_of(seed->span(), server_id).public_b64();
  // The label holds the whole link: another link, or another server, gives
  // another secret.
  std::string label = "link-ephemeral" + server_id.str() + "\n";
  label.append(code).append("\n").append(first_ephemeral_pub);
  keys.ephemeral_secret = derive_key_bytes(seed->span(), label);
  keys.ephemeral_pub = ephemeral_public_b64(keys.ephemeral_secret);
  keys.fingerprint = link_keys_fingerprint(keys.device_pub, keys.ephemeral_pub);
  return keys;
}

std::vector<LinkSignIn> link_sign_ins(const std::optional<std::vector<LinkServer>>& sealed,
                                      const HandedIdentities& handed, const nlohmann::json& result,
                                      const std::string& server, const std::optional<std::string>& profile,
                                      const std::optional<LinkSignIn>& certified) {
  std::vector<LinkSignIn> entries;
  std::vector<std::string> skipped;
  if (sealed) {
    for (const auto& s : *sealed) {
      // The profile the first device signs in there with; the last of a
      // repeated id is the one the new device keeps.
      const HandedProfile* owner = nullptr;
      if (s.profile)
        for (const auto& p : handed.profiles)
          if (p.id == *s.profile) owner = &p;
      const bool carried = owner ? (owner->phrase == PhraseKind::Own ? owner->seed : handed.main) : handed.main;
      if (!carried) {
        auto url = contracts::server_url_error(s.url);
        skipped.push_back(url ? *url : s.url);
      } else if (owner) {
        entries.push_back({s.url, owner->id, false});
      } else {
        entries.push_back({s.url, std::nullopt, true});
      }
    }
    if (!skipped.empty())
      log::warn(kLinkSignInLog,
                "servers whose account's identity the hand-over does not carry were not signed in; sign in there yourself",
                {{"servers", skipped}});
  } else if (auto it = result.find("servers"); it != result.end() && it->is_array()) {
    // An older first device names its accounts only beside the seal, where
    // the relaying server may have put any server of its own: none of them
    // is signed in on, and the user is told which.
    std::vector<std::string> named;
    for (const auto& e : *it)
      if (e.is_object() && e.contains("url") && e["url"].is_string()) {
        auto url = contracts::server_url_error(e["url"].get<std::string>());
        if (url && *url != server) named.push_back(*url);
      }
    if (!named.empty())
      log::warn(kLinkSignInLog, "servers named outside the sealed hand-over were not signed in; sign in there yourself",
                {{"servers", named}});
  }
  // The link's own server, signed in as the identity that certified this
  // device there, else with the profile chosen for the scan, unless the seal
  // names it (a skipped account included: its identity is not the chosen one).
  auto is_server = [&](const std::string& u) {
    auto url = contracts::server_url_error(u);
    return url && *url == server;
  };
  const bool listed = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return is_server(e.url); }) ||
                      std::any_of(skipped.begin(), skipped.end(), is_server);
  if (!listed) entries.push_back(certified ? LinkSignIn{server, certified->profile, certified->server_key}
                                            : LinkSignIn{server, profile, false});
  return entries;
}

}  // namespace tarnelo::app
