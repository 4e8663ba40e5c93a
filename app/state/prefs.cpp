#include "app/state/prefs.hpp"

#include "base/codec.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarnelo::app {

using json::Kind;
using json::Member;
using json::Node;
using json::Reader;
using json::ReadTraits;
using Ordered = nlohmann::ordered_json;

const std::vector<std::string_view>& prefs_keys() {
  static const std::vector<std::string_view> keys = {
      "onboarded", "theme",    "fontSize",     "layout",       "language",         "deviceName",
      "servers",   "providers", "vaultPrefs",  "freeBusy",     "appTunnels",       "profiles",
      "accountLists", "syncPause", "closeNoticeShown", "autostartDefaulted", "updates", "updateState"};
  return keys;
}

bool is_prefs_key(std::string_view key) {
  const auto& keys = prefs_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Prefs registry_default() { return Prefs{}; }

namespace {

template <class T>
bool read_into(const Node& n, T& out, Reader& r) {
  return ReadTraits<T>::read(n, out, r);
}

// vaultPrefs: object keyed by vault id; a later duplicate key wins.
bool read_vault_prefs(const Node& n, std::map<Ulid, VaultPrefs>& out, Reader& r) {
  if (!n.is_object()) return r.invalid_type(n, "a map");
  for (const Member& m : n.members) {
    if (m.key.size() != 26) return r.fail("invalid length", m.key_end);
    auto id = Ulid::parse(m.key);
    if (!id) return r.fail("invalid character", m.key_end);
    VaultPrefs v;
    if (!read_into(m.value, v, r)) return false;
    out.insert_or_assign(*id, v);
  }
  return true;
}

// syncPause: null reads as absent.
bool read_sync_pause(const Node& n, std::optional<SyncPause>& out, Reader& r) {
  if (n.is_null()) {
    out.reset();
    return true;
  }
  SyncPause p;
  if (!read_into(n, p, r)) return false;
  out = p;
  return true;
}

// One known key's value, by its place in prefs_keys().
bool read_key(std::size_t k, const Node& v, Prefs& p, Reader& r) {
  switch (k) {
    case 0: return read_into(v, p.onboarded, r);
    case 1: return read_into(v, p.theme, r);
    case 2: return read_into(v, p.font_size, r);
    case 3: return read_into(v, p.layout, r);
    case 4: return read_into(v, p.language, r);
    case 5: return read_into(v, p.device_name, r);
    case 6: return read_into(v, p.servers, r);
    case 7: return read_into(v, p.providers, r);
    case 8: return read_vault_prefs(v, p.vault_prefs, r);
    case 9: return read_into(v, p.free_busy, r);
    case 10: return read_into(v, p.app_tunnels, r);
    case 11: return read_into(v, p.profiles, r);
    case 12: return read_into(v, p.account_lists, r);
    case 13: return read_sync_pause(v, p.sync_pause, r);
    case 14: return read_into(v, p.close_notice_shown, r);
    case 15: return read_into(v, p.autostart_defaulted, r);
    case 16: return read_into(v, p.updates, r);
    case 17: return read_into(v, p.update_state, r);
  }
  return true;
}

std::size_t key_index(std::string_view key) {
  const auto& keys = prefs_keys();
  return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

bool read_top(const Node& root, Prefs& p, Reader& r) {
  if (!root.is_object()) return r.invalid_type(root, "struct Prefs");
  const auto& keys = prefs_keys();
  std::vector<bool> seen(keys.size(), false);
  for (const Member& m : root.members) {
    const std::size_t k = key_index(m.key);
    if (k == keys.size()) {
      p.extra.insert_or_assign(m.key, json::to_nlohmann(m.value));
      continue;
    }
    if (seen[k]) return r.duplicate_field(m.key, m);
    seen[k] = true;
    if (!read_key(k, m.value, p, r)) return false;
  }
  return true;
}

// --- salvaging: every value that reads is kept, each one that does not is
// dropped and named ---

class Salvage {
 public:
  Salvage(std::string_view text, std::vector<json::DroppedValue>& dropped) : text_(text), dropped_(dropped) {}

  void drop(std::string at, std::string why) { dropped_.push_back({std::move(at), std::move(why)}); }

  // A record, field by field; false when none is left (then dropped whole).
  template <class T>
  bool record(const Node& n, T& out, const std::string& at) {
    auto lost = json::read_record_salvaging(n, out, text_, [&](std::string_view key, const std::string& why) {
      drop(at + "." + std::string(key), why);
    });
    if (lost) drop(at, *lost);
    return !lost;
  }

  // A list of records: each element that cannot be read is left out.
  template <class T>
  void list(const Node& n, std::vector<T>& out, const std::string& at) {
    if (!n.is_array()) return drop(at, json::kind_refusal(n, "a sequence", text_));
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      T item{};
      if (record(n.items[k], item, at + "[" + std::to_string(k) + "]")) out.push_back(std::move(item));
    }
  }

  // A map of records keyed by text: each entry that cannot be read is left out.
  template <class T>
  void map(const Node& n, std::map<std::string, T>& out, const std::string& at) {
    if (!n.is_object()) return drop(at, json::kind_refusal(n, "a map", text_));
    for (const Member& m : n.members) {
      T item{};
      if (record(m.value, item, at + "." + m.key)) out.insert_or_assign(m.key, std::move(item));
    }
  }

  void vault_prefs(const Node& n, std::map<Ulid, VaultPrefs>& out, const std::string& at) {
    if (!n.is_object()) return drop(at, json::kind_refusal(n, "a map", text_));
    for (const Member& m : n.members) {
      Reader r(text_);
      auto id = Ulid::parse(m.key);
      if (m.key.size() != 26 || !id) {
        r.fail(m.key.size() != 26 ? "invalid length" : "invalid character", m.key_end);
        drop(at + "." + m.key, r.error());
        continue;
      }
      VaultPrefs v;
      if (record(m.value, v, at + "." + m.key)) out.insert_or_assign(*id, v);
    }
  }

  // A plain value (a text, a number, a flag), left at its default when refused.
  void whole(std::size_t k, const Node& n, Prefs& p, const std::string& at) {
    // These readers set their field only once the value has read.
    if (json::holds_too_deep(n)) return drop(at, "recursion limit exceeded");
    Reader r(text_);
    if (!read_key(k, n, p, r)) drop(at, r.error());
  }

 private:
  std::string_view text_;
  std::vector<json::DroppedValue>& dropped_;
};

void salvage_top(const Node& root, Prefs& p, Salvage& s) {
  const auto& keys = prefs_keys();
  std::vector<bool> seen(keys.size(), false);
  for (const Member& m : root.members) {
    const std::size_t k = key_index(m.key);
    if (k == keys.size()) {
      if (json::holds_too_deep(m.value))
        s.drop(m.key, "recursion limit exceeded");
      else
        p.extra.insert_or_assign(m.key, json::to_nlohmann(m.value));
      continue;
    }
    if (seen[k]) {
      s.drop(m.key, "duplicate field `" + m.key + "`");
      continue;
    }
    seen[k] = true;
    const Node& v = m.value;
    switch (k) {
      case 6: s.list(v, p.servers, m.key); break;
      case 7: s.list(v, p.providers, m.key); break;
      case 8: s.vault_prefs(v, p.vault_prefs, m.key); break;
      case 10: s.map(v, p.app_tunnels, m.key); break;
      case 11: s.list(v, p.profiles, m.key); break;
      case 12: s.map(v, p.account_lists, m.key); break;
      case 13:
        if (v.is_null() && !v.too_deep) {
          p.sync_pause.reset();
        } else {
          // A pause whose end does not read stays a pause, until resumed.
          SyncPause pause;
          if (s.record(v, pause, m.key)) p.sync_pause = pause;
        }
        break;
      case 16: (void)s.record(v, p.updates, m.key); break;
      case 17: (void)s.record(v, p.update_state, m.key); break;
      default: s.whole(k, v, p, m.key); break;
    }
  }
}

template <class E>
std::string word(E e) {
  return std::string(contracts::word_of(e));
}

Ordered server_json(const ServerRecord& s) {
  Ordered o = Ordered::object();
  o["url"] = s.url;
  o["serverId"] = s.server_id.str();
  o["name"] = s.name;
  o["username"] = s.username;
  o["deviceId"] = s.device_id ? Ordered(s.device_id->str()) : Ordered(nullptr);
  if (s.tag) o["tag"] = *s.tag;
  if (s.profile) o["profile"] = *s.profile;
  return o;
}

Ordered provider_json(const DeviceProvider& d) {
  Ordered o = Ordered::object();
  o["id"] = d.id;
  o["kind"] = d.kind;
  o["adapter"] = d.adapter;
  if (d.base_url) o["baseUrl"] = *d.base_url;
  o["defaultModel"] = d.default_model;
  o["hasKey"] = d.has_key;
  if (d.headers) {
    Ordered h = Ordered::object();
    for (const auto& [k, v] : *d.headers) h[k] = v;
    o["headers"] = h;
  }
  if (!d.options.empty()) {
    Ordered opts = Ordered::object();
    for (const auto& [k, v] : d.options) opts[k] = sorted_json(v);
    o["options"] = opts;
  }
  return o;
}

Ordered tunnel_json(const TunnelRecord& t) {
  Ordered o = Ordered::object();
  o["address"] = t.address;
  o["serverPublicKey"] = t.server_public_key;
  o["endpoint"] = t.endpoint;
  if (t.rendezvous) o["rendezvous"] = *t.rendezvous;
  if (t.api_url) o["apiUrl"] = *t.api_url;
  if (t.api_port) o["apiPort"] = *t.api_port;
  o["apiHttps"] = t.api_https;
  return o;
}

Ordered profile_json(const ProfileRecord& p) {
  Ordered o = Ordered::object();
  o["id"] = p.id;
  if (p.n) o["n"] = *p.n;
  o["name"] = p.name;
  o["tag"] = p.tag;
  o["phrase"] = word(p.phrase);
  return o;
}

Ordered account_list_json(const AccountListState& a) {
  Ordered o = Ordered::object();
  o["version"] = a.version;
  o["hash"] = a.hash;
  o["cached"] = sorted_json(a.cached);
  if (!a.forgotten.empty()) o["forgotten"] = a.forgotten;
  return o;
}

Ordered release_json(const AppRelease& r) {
  Ordered o = Ordered::object();
  o["version"] = r.version;
  o["channel"] = word(r.channel);
  o["date"] = r.date;
  o["notes"] = r.notes;
  Ordered min = Ordered::object();
  min["min"] = r.app_supports_servers.min;
  o["appSupportsServers"] = min;
  Ordered targets = Ordered::array();
  for (const AppTarget& t : r.targets) {
    Ordered to = Ordered::object();
    to["target"] = t.target;
    to["size"] = t.size;
    to["sha256"] = t.sha256;
    to["signature"] = t.signature;
    targets.push_back(to);
  }
  o["targets"] = targets;
  return o;
}

Ordered offer_json(const Offer& f) {
  Ordered o = Ordered::object();
  o["release"] = release_json(f.release);
  o["source"] = f.source;
  return o;
}

// A file path goes out as its text or not at all: a path that is not UTF-8
// would be written as some other path.
const std::string& path_text(const std::string& path) {
  if (!base::is_valid_utf8(path)) throw std::runtime_error("path contains invalid UTF-8 characters");
  return path;
}

Ordered previous_json(const Previous& p) {
  Ordered v = Ordered::object();
  v["version"] = p.version;
  v["file"] = path_text(p.file);
  return v;
}

Ordered update_state_json(const UpdateState& u) {
  Ordered o = Ordered::object();
  if (u.last_check) o["lastCheck"] = *u.last_check;
  if (u.compatible) o["compatible"] = offer_json(*u.compatible);
  if (u.held_back) o["heldBack"] = offer_json(*u.held_back);
  if (!u.held_back_by.empty()) o["heldBackBy"] = u.held_back_by;
  if (u.announced) o["announced"] = *u.announced;
  if (u.pending) {
    Ordered p = Ordered::object();
    p["version"] = u.pending->version;
    p["target"] = u.pending->target;
    p["file"] = path_text(u.pending->file);
    p["signature"] = u.pending->signature;
    p["notes"] = u.pending->notes;
    p["source"] = u.pending->source;
    p["relaunch"] = u.pending->relaunch;
    o["pending"] = p;
  }
  if (u.installed) {
    Ordered i = Ordered::object();
    i["from"] = u.installed->from;
    i["version"] = u.installed->version;
    i["notes"] = u.installed->notes;
    o["installed"] = i;
  }
  if (u.previous) o["previous"] = previous_json(*u.previous);
  if (u.went_back_from) o["wentBackFrom"] = *u.went_back_from;
  if (u.partial) {
    Ordered v = Ordered::object();
    v["version"] = u.partial->version;
    v["target"] = u.partial->target;
    v["sha256"] = u.partial->sha256;
    v["size"] = u.partial->size;
    v["file"] = path_text(u.partial->file);
    o["partial"] = v;
  }
  if (u.swap) {
    Ordered v = Ordered::object();
    v["kind"] = u.swap->kind;
    v["appimage"] = path_text(u.swap->appimage);
    v["temp"] = path_text(u.swap->temp);
    v["sha256"] = u.swap->sha256;
    v["from"] = u.swap->from;
    v["to"] = u.swap->to;
    v["notes"] = u.swap->notes;
    if (u.swap->keep) v["keep"] = previous_json(*u.swap->keep);
    o["swap"] = v;
  }
  return o;
}

}  // namespace

Ordered sorted_json(const nlohmann::json& v) {
  // nlohmann::json keeps object members sorted by key; copying member by
  // member preserves that order in the ordered form.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Ordered o = Ordered::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = sorted_json(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      Ordered a = Ordered::array();
      for (const auto& item : v) a.push_back(sorted_json(item));
      return a;
    }
    case nlohmann::json::value_t::boolean:
      return Ordered(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Ordered(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Ordered(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return Ordered(v.get<double>());
    case nlohmann::json::value_t::string:
      return Ordered(v.get<std::string>());
    default:
      return Ordered(nullptr);
  }
}

std::string pretty_json(const Ordered& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The file reads an id as the number its 26 digits spell modulo 2^128: a
// first digit above 7 loses its two high bits. Ulid::parse refuses such a
// digit, so it is brought into range first; other texts are left for the
// reader to judge.
void wrap_id(json::Node& n) {
  if (!n.is_string() || n.str.size() != 26) return;
  char first = n.str[0] >= 'a' && n.str[0] <= 'z' ? static_cast<char>(n.str[0] - 'a' + 'A') : n.str[0];
  auto v = contracts::kCrockford.find(first);
  if (v != std::string_view::npos && v > 7) n.str[0] = contracts::kCrockford[v & 7];
}

// The ids in ULID form of the file: each server's serverId and deviceId (the
// record as an object or as an array), and the keys of vaultPrefs.
void wrap_wide_ids(json::Node& root) {
  if (!root.is_object()) return;
  for (Member& m : root.members) {
    if (m.key == "servers" && m.value.is_array()) {
      for (Node& server : m.value.items) {
        if (server.is_object()) {
          for (Member& f : server.members)
            if (f.key == "serverId" || f.key == "deviceId") wrap_id(f.value);
        } else if (server.is_array()) {
          for (std::size_t k : {std::size_t{1}, std::size_t{4}})
            if (k < server.items.size()) wrap_id(server.items[k]);
        }
      }
    } else if (m.key == "vaultPrefs" && m.value.is_object()) {
      for (Member& entry : m.value.members) {
        Node key;
        key.kind = Kind::String;
        key.str = std::move(entry.key);
        wrap_id(key);
        entry.key = std::move(key.str);
      }
    }
  }
}

}  // namespace

tl::expected<Prefs, std::string> read_registry(std::string_view bytes) {
  auto root = json::parse(bytes);
  if (!root) return tl::unexpected(root.error().text());
  wrap_wide_ids(*root);
  Reader r(bytes);
  Prefs p;
  if (!read_top(*root, p, r)) return tl::unexpected(r.error());
  return p;
}

tl::expected<Prefs, std::string> read_registry_salvaging(std::string_view bytes, std::vector<json::DroppedValue>& dropped) {
  auto strict = read_registry(bytes);
  if (strict) return strict;
  // Not JSON at all, or not an object at the top: there is nothing to keep.
  auto root = json::parse(bytes, {.mark_too_deep = true});
  if (!root || !root->is_object()) return strict;
  wrap_wide_ids(*root);
  Prefs p;
  Salvage salvage(bytes, dropped);
  salvage_top(*root, p, salvage);
  if (dropped.empty()) dropped.push_back({"", strict.error()});
  return p;
}

std::vector<json::DroppedValue> fit_prefs(Prefs& p) {
  std::vector<json::DroppedValue> dropped;
  auto too_deep = [](std::size_t room) { return "deeper than " + std::to_string(room) + " levels"; };
  for (auto& provider : p.providers)
    std::erase_if(provider.options, [&](const auto& entry) {
      if (json::levels_of(entry.second) <= kProviderOptionLevels) return false;
      dropped.push_back({"providers." + provider.id + ".options." + entry.first, too_deep(kProviderOptionLevels)});
      return true;
    });
  for (auto& [key, list] : p.account_lists)
    for (const std::string& member : json::fit_levels(list.cached, kCachedListLevels))
      dropped.push_back({"accountLists." + key + ".cached" + (member.empty() ? "" : "." + member), too_deep(kCachedListLevels)});
  std::erase_if(p.extra, [&](const auto& entry) {
    if (json::levels_of(entry.second) <= kExtraValueLevels) return false;
    dropped.push_back({entry.first, too_deep(kExtraValueLevels)});
    return true;
  });
  return dropped;
}

std::string serialize_registry(const Prefs& p) {
  Ordered o = Ordered::object();
  o["onboarded"] = p.onboarded;
  o["theme"] = p.theme;
  o["fontSize"] = p.font_size;
  o["layout"] = p.layout;
  o["language"] = p.language;
  o["deviceName"] = p.device_name ? Ordered(*p.device_name) : Ordered(nullptr);
  Ordered servers = Ordered::array();
  for (const auto& s : p.servers) servers.push_back(server_json(s));
  o["servers"] = servers;
  Ordered providers = Ordered::array();
  for (const auto& d : p.providers) providers.push_back(provider_json(d));
  o["providers"] = providers;
  Ordered vault_prefs = Ordered::object();
  for (const auto& [id, v] : p.vault_prefs) {
    Ordered e = Ordered::object();
    e["allowMyServer"] = v.allow_my_server;
    e["allowDevice"] = v.allow_device;
    vault_prefs[id.str()] = e;
  }
  o["vaultPrefs"] = vault_prefs;
  o["freeBusy"] = p.free_busy;
  if (!p.app_tunnels.empty()) {
    Ordered t = Ordered::object();
    for (const auto& [url, rec] : p.app_tunnels) t[url] = tunnel_json(rec);
    o["appTunnels"] = t;
  }
  if (!p.profiles.empty()) {
    Ordered pr = Ordered::array();
    for (const auto& prof : p.profiles) pr.push_back(profile_json(prof));
    o["profiles"] = pr;
  }
  if (!p.account_lists.empty()) {
    Ordered a = Ordered::object();
    for (const auto& [k, v] : p.account_lists) a[k] = account_list_json(v);
    o["accountLists"] = a;
  }
  if (p.sync_pause) {
    Ordered sp = Ordered::object();
    if (p.sync_pause->until) sp["until"] = base::format_rfc3339(*p.sync_pause->until);
    o["syncPause"] = sp;
  }
  if (p.close_notice_shown) o["closeNoticeShown"] = true;
  if (p.autostart_defaulted) o["autostartDefaulted"] = true;
  Ordered updates = Ordered::object();
  updates["mode"] = word(p.updates.mode);
  updates["channel"] = word(p.updates.channel);
  o["updates"] = updates;
  if (!p.update_state.empty()) o["updateState"] = update_state_json(p.update_state);
  for (const auto& [k, v] : p.extra) {
    // A key the model names can never be written twice.
    if (!is_prefs_key(k)) o[k] = sorted_json(v);
  }
  return pretty_json(o);
}

}  // namespace tarnelo::app
