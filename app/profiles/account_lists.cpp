// Account-list records: the compact text, the value form, the digest, the
// readers and the builder.
#include "app/profiles/account_lists.hpp"

#include "contracts/hash.hpp"

#include <algorithm>
#include <set>

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

// One writer for both forms: ordered_json keeps declaration order for the
// text, nlohmann::json sorts the keys of the cached value.
template <class J>
J list_json(const AccountList& list) {
  J profiles = J::array();
  for (const auto& p : list.profiles) {
    J servers = J::array();
    for (const auto& s : p.servers) {
      J o = J::object();
      o["url"] = s.url;
      o["serverId"] = s.server_id;
      o["username"] = s.username;
      servers.push_back(std::move(o));
    }
    J vaults = J::array();
    for (const auto& v : p.vaults) {
      J o = J::object();
      o["serverId"] = v.server_id;
      o["vaultId"] = v.vault_id;
      o["mode"] = v.mode;
      vaults.push_back(std::move(o));
    }
    J o = J::object();
    if (p.n) o["n"] = *p.n;
    o["name"] = p.name;
    o["servers"] = std::move(servers);
    o["vaults"] = std::move(vaults);
    profiles.push_back(std::move(o));
  }
  J out = J::object();
  out["schema"] = list.schema;
  out["version"] = list.version;
  out["profiles"] = std::move(profiles);
  if (!list.verified.empty()) {
    J marks = J::array();
    for (const auto& m : list.verified) {
      J o = J::object();
      o["user"] = m.user;
      o["identityPub"] = m.identity_pub;
      o["verified"] = m.verified;
      o["at"] = m.at;
      marks.push_back(std::move(o));
    }
    out["verified"] = std::move(marks);
  }
  return out;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// True when `path` is `base` or lies inside it, compared component by
// component (so "<base>x" is not inside "<base>").
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool same_number(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) { return a == b; }

}  // namespace

std::string account_list_json(const AccountList& list) {
  // Strings come from settings and opened lists, which are valid UTF-8;
  // replacing instead of throwing keeps the writer total.
  return list_json<nlohmann::ordered_json>(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json account_list_to_value(const AccountList& list) { return list_json<nlohmann::json>(list); }

std::string account_list_digest(const AccountList& list) {
  AccountList copy = list;
  copy.version = 0;
  return contracts::hash_hex(std::string_view(account_list_json(copy))).str();
}

tl::expected<AccountList, std::string> parse_account_list(std::string_view text) {
  auto r = json::read_text<AccountList>(text);
  if (!r) return tl::unexpected(r.error().message);
  return std::move(*r);
}

tl::expected<AccountList, std::string> read_account_list_value(const nlohmann::json& value) {
  auto r = json::read_value<AccountList>(value);
  if (!r) return tl::unexpected(r.error().message);
  return std::move(*r);
}

std::vector<ProfileRecord> main_phrase_profiles(const std::vector<ProfileRecord>& profiles) {
  std::vector<ProfileRecord> out;
  for (const auto& p : profiles)
    if (p.phrase == PhraseKind::Main) out.push_back(p);
  return out;
}

AccountList build_account_list(const AppState& state, const std::string& key,
                               const std::vector<ProfileRecord>& profiles) {
  Prefs prefs = registry_snapshot(state);
  std::vector<VaultRecord> vaults = vault_records(state);

  AccountListState stored;
  if (auto it = prefs.account_lists.find(key); it != prefs.account_lists.end()) stored = it->second;
  AccountList cached;
  if (stored.cached.is_object() || stored.cached.is_array()) {
    if (auto read = read_account_list_value(stored.cached)) cached = std::move(*read);
  }
  const std::set<std::string> forgotten(stored.forgotten.begin(), stored.forgotten.end());
  const bool main = key == "main";

  std::set<std::string> settings_urls;
  for (const auto& s : prefs.servers) settings_urls.insert(s.url);
  std::set<std::string> kept_vaults;
  for (const auto& v : vaults)
    if (v.local_path) kept_vaults.insert(v.id.str());

  std::vector<ListProfile> out;
  for (const auto& p : profiles) {
    ListProfile lp;
    if (main) lp.n = p.n;
    lp.name = p.name;
    for (const auto& s : prefs.servers)
      if (s.profile && *s.profile == p.id) lp.servers.push_back({s.url, s.server_id.str(), s.username});

    const std::vector<ListServer> own = lp.servers;
    for (const auto& v : vaults) {
      if (!v.local_path) continue;
      auto server = std::find_if(own.begin(), own.end(), [&](const ListServer& s) { return s.url == v.server; });
      if (server == own.end()) continue;
      bool copy = path_within(fs::path(*v.local_path), vault_state_dir(state.data_dir, v.id));
      lp.vaults.push_back({server->server_id, v.id.str(), copy ? "copy" : "inPlace"});
    }

    const ListProfile* counterpart = nullptr;
    for (const auto& c : cached.profiles)
      if (!main || same_number(c.n, lp.n)) {
        counterpart = &c;
        break;
      }
    if (counterpart) {
      for (const auto& x : counterpart->servers) {
        bool have = std::any_of(lp.servers.begin(), lp.servers.end(), [&](const ListServer& s) { return s.url == x.url; });
        if (have || settings_urls.count(trim_trailing_slashes(x.url)) || forgotten.count("server:" + x.url)) continue;
        lp.servers.push_back(x);
      }
      for (const auto& y : counterpart->vaults) {
        bool have =
            std::any_of(lp.vaults.begin(), lp.vaults.end(), [&](const ListVault& v) { return v.vault_id == y.vault_id; });
        if (have || kept_vaults.count(y.vault_id) || forgotten.count("vault:" + y.vault_id)) continue;
        lp.vaults.push_back(y);
      }
    }
    out.push_back(std::move(lp));
  }

  // Profiles of the main seed that only other devices hold live on as cached.
  if (main) {
    for (const auto& c : cached.profiles) {
      bool have = std::any_of(out.begin(), out.end(), [&](const ListProfile& p) { return same_number(p.n, c.n); });
      if (!have) out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ListProfile& a, const ListProfile& b) {
    if (a.n.has_value() != b.n.has_value()) return !a.n.has_value();
    return a.n && *a.n < *b.n;
  });

  AccountList list;
  list.schema = kAccountListSchema;
  list.version = stored.version;
  list.profiles = std::move(out);
  return list;
}

}  // namespace tarnelo::app
