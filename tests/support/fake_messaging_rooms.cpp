// The fake messaging server's conversation lists, rooms, members, roles,
// read markers, mute and mode, and its test controls.
#include "support/fake_messaging.hpp"
#include "support/fake_vaults.hpp"

#include <contracts/ids.hpp>
#include "base/codec.hpp"
#include "base/time.hpp"

namespace tarnelo::testing {

namespace {

// The patterns in mount_rooms all start with this, so r.param("vault") is there for the membership
// check that runs before a route's own handler.
constexpr const char* kVault = "/api/v1/vaults/{vault}/messages";

FakeResponse forbidden(std::string message) { return FakeResponse::error(403, "forbidden", std::move(message)); }
FakeResponse not_found(std::string message) { return FakeResponse::error(404, "not_found", std::move(message)); }

// Text without an '@' comes back whole, because find then gives npos: "ann@srv" becomes "ann", a
// bare account id stays as it is.
std::string name_of(const std::string& user) { return user.substr(0, user.find('@')); }

// One entry that isn't a string refuses the whole list. nullopt stands for a missing key as well
// as a malformed one, while an empty array gives an empty vector, so a caller that tests for
// nullopt alone accepts an empty list. The contains test must come before body[key], which on a
// const object has no defined result for a missing key.
std::optional<std::vector<std::string>> strings(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : body[key]) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The names for a notice's text: {"ann@srv", "bob@srv"} gives "ann, bob". An empty `out` marks the
// first name, which gets no comma.
std::string joined(const std::vector<std::string>& users) {
  std::string out;
  for (const auto& u : users) out += (out.empty() ? "" : ", ") + name_of(u);
  return out;
}

}  // namespace

// This text is the key of a managed conversation's people, roles and gone, and of the markers and
// mutes the routes write, so its form must stay the same wherever it is built. With no account
// found, the bare user id takes the username's place.
std::string FakeMessaging::user_text(const FakeSession& s) const {
  auto a = api_.account(s.user_id);
  return (a ? a->username : s.user_id) + "@" + api_.server_id();
}

// The match is on the exact text, so people of a managed conversation must be stored the way
// user_text writes them.
bool FakeMessaging::member(const Conversation& c, const FakeSession& s) const {
  if (!c.managed) return true;
  return std::find(c.people.begin(), c.people.end(), user_text(s)) != c.people.end();
}

// A removed person passes as soon as the entry in `gone` exists, even while its value is still
// empty because no commit has removed them yet.
bool FakeMessaging::may_read(const Conversation& c, const FakeSession& s) const {
  return member(c, s) || c.gone.contains(user_text(s));
}

// Reads files_ without m_, which is why use_files has to be called before requests arrive.
bool FakeMessaging::vault_member(const std::string& vault, const FakeSession& s) const {
  return !files_ || files_->role(vault, s.user_id).has_value();
}

// Gives the member keys that go into a conversation's add and remove lists. It looks at the
// devices known at this moment, so one registered later is not in the result. An unknown user
// gives an empty list, and the caller's loop then does nothing.
std::vector<std::string> FakeMessaging::device_keys(const std::string& user) const {
  std::vector<std::string> out;
  auto a = account_of(api_, user);
  if (!a) return out;
  for (const auto& d : api_.devices())
    if (d.user_id == a->user_id) out.push_back("device:" + d.device_pub);
  return out;
}

// `me` must be in the form this conversation stores its people in: "name@server" for a managed
// one, the account id for one set up by set_people. In the other form, `with`, the role and the
// unread count would not recognise the caller.
nlohmann::json FakeMessaging::conversation_json(const std::string& vault, const std::string& id,
                                                const Conversation& c, const std::string& me) const {
  nlohmann::json members = nlohmann::json::array();
  // The direct route writes no roles, so both people of a direct conversation show as "member".
  for (const auto& u : c.people) {
    auto role = c.roles.find(u);
    members.push_back({{"user", u}, {"role", role == c.roles.end() ? "member" : role->second}});
  }
  // Stays empty for a room, which also keeps `left` false below.
  std::string with;
  if (c.kind == "direct")
    for (const auto& u : c.people)
      if (u != me) with = u;
  // Gone from the vault: no account any more, or no role in the vault.
  bool left = false;
  if (!with.empty() && files_) {
    auto a = account_of(api_, with);
    left = !a || !files_->role(vault, a->user_id);
  }
  // Unread: the others' messages after the caller's marker, by their place in
  // the stream when the marker names one of them, else by id (ids sort by time).
  std::set<std::string> deleted;
  // Deleted ids are gathered in a pass of their own, since a delete record normally follows its
  // message and the message record itself stays in the stream. The is_object test is needed
  // because a raw record can be any JSON, and value() throws on anything but an object.
  for (const auto& rec : c.records)
    if (rec.is_object() && rec.value("kind", "") == "delete") deleted.insert(rec.value("id", ""));
  auto is_message = [](const nlohmann::json& rec) { return rec.is_object() && rec.value("kind", "") == "message"; };
  auto marker = c.read.find(me);
  // The search doesn't stop at the first match, so when a message is in the stream twice, the
  // marker sits at its last copy.
  std::optional<std::size_t> marker_at;
  if (marker != c.read.end())
    for (std::size_t i = 0; i < c.records.size(); ++i)
      if (is_message(c.records[i]) && c.records[i].value("id", "") == marker->second) marker_at = i;
  std::size_t unread = 0;
  std::string last_at;
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    const auto& rec = c.records[i];
    if (!is_message(rec)) continue;
    const std::string mid = rec.value("id", "");
    if (deleted.contains(mid)) continue;
    // Set after the deletion test but before the sender test: the caller's own message moves
    // lastMessageAt without counting as unread, and deleting the newest message puts the time back
    // to that of the one before it.
    last_at = rec.value("at", "");
    if (rec.value("sender", "") == me) continue;
    // With others' messages m1, m2, m3 and the marker on m2, index 1, the first two are skipped
    // and unread is 1. If the stream holds m1, m3, m2 instead, the marker is at index 2 and unread
    // is 0, though m3 has the higher id. Ids are compared when the marker names no message in the
    // stream; with no marker at all, nothing is skipped.
    if (marker_at ? i <= *marker_at : marker != c.read.end() && mid <= marker->second) continue;
    ++unread;
  }
  auto own_role = c.roles.find(me);
  auto mode = modes_.find(vault);
  // `records` is true when either the conversation's own flag or the vault's mode says so; "e2e"
  // for the vault does not undo the conversation's flag.
  return {{"id", id},
          {"kind", c.kind.empty() ? std::string("room") : c.kind},
          {"title", c.title},
          {"with", with},
          {"default", c.is_default},
          {"members", members},
          {"role", own_role == c.roles.end() ? "member" : own_role->second},
          {"unread", unread},
          {"muted", c.muted.contains(me)},
          {"left", left},
          {"lastMessageAt", last_at.empty() ? c.created : last_at},
          {"records", c.records_mode || (mode != modes_.end() && mode->second == "records")}};
}

// The kind is "notice", not "message", so conversation_json neither counts it as unread nor takes
// its time for lastMessageAt.
void FakeMessaging::notice(Conversation& c, const std::string& by, nlohmann::json n, std::string text) {
  n["by"] = by;
  push(c, {{"kind", "notice"},
           {"id", contracts::Ulid::generate().str()},
           {"sender", "system"},
           {"at", now_text()},
           {"notice", std::move(n)},
           {"text", std::move(text)}});
}

// Locks m_ itself, so it must be called after the caller has let go of it: std::mutex can't be
// locked twice by one thread. Callers therefore copy the people while they hold the lock and pass
// that copy here.
void FakeMessaging::announce_mls(const std::string& vault, const std::string& conv, const char* pending,
                                 const std::vector<std::string>& users) {
  // The pointer is copied under the lock and used after it, so m_ is not held while events are
  // published.
  FakeEvents* events = nullptr;
  {
    std::lock_guard l(m_);
    events = events_;
  }
  if (!events) return;
  const std::string text =
      nlohmann::json{{"type", "mls"}, {"vault", vault}, {"conversation", conv}, {"pending", pending}}.dump();
  for (const auto& user : users) {
    // Rooms name people as "name@server", but the event is addressed by account id; a user with no
    // account is passed on as given.
    auto a = account_of(api_, user);
    events->publish(vault, text, a ? a->user_id : user);
  }
}

void FakeMessaging::use_files(const FakeVaultFiles* files) {
  std::lock_guard l(m_);
  files_ = files;
}

void FakeMessaging::leak_stream(bool leak) {
  std::lock_guard l(m_);
  leak_ = leak;
}

std::map<std::string, std::string> FakeMessaging::read_markers(const std::string& vault, const std::string& c) const {
  std::lock_guard l(m_);
  // Looks up with find, so asking about an unknown conversation gives an empty map and adds
  // nothing to convs_.
  auto it = convs_.find(vault + "/" + c);
  return it == convs_.end() ? std::map<std::string, std::string>{} : it->second.read;
}

// A later call returns the existing room's id and ignores `users`. The lock covers both the search
// and the making, so two calls at once can't make two rooms. No notice is written and no event
// sent.
std::string FakeMessaging::add_default_room(const std::string& vault, std::vector<std::string> users) {
  std::lock_guard l(m_);
  // The slash keeps vaults apart whose ids begin alike: "v1/" does not match "v10/abc". Cutting
  // the prefix off the key "v1/abc" leaves the conversation id "abc".
  const std::string prefix = vault + "/";
  for (const auto& [key, c] : convs_)
    if (c.is_default && key.starts_with(prefix)) return key.substr(prefix.size());
  std::set<std::string> owners;
  // With no users given and no files_ to ask, the room is made without people. Members whose
  // account can't be found are left out.
  if (users.empty() && files_)
    for (const auto& [user_id, role] : files_->members_of(vault))
      if (auto a = api_.account(user_id)) {
        users.push_back(a->username + "@" + api_.server_id());
        if (role == FakeRole::Owner) owners.insert(users.back());
      }
  const std::string id = contracts::Ulid::generate().str();
  Conversation& c = conv(vault, id);
  c.managed = true;
  c.kind = "room";
  c.title = "Agora";
  c.is_default = true;
  c.created = base::format_rfc3339(base::now_utc());
  c.people = users;
  for (const auto& u : users) {
    c.roles[u] = owners.contains(u) ? "admin" : "member";
    // The devices start as pending additions; being listed among the people does not by itself put
    // a device into the MLS group.
    for (const auto& d : device_keys(u)) c.add.push_back(d);
  }
  return id;
}

void FakeMessaging::mount_rooms(FakeServer& server) {
  // Every route needs a session; the rest is the route's own.
  using Handler = std::function<FakeResponse(const FakeRequest&, const FakeSession&)>;
  // The order of answers is fixed here: 401 without a session, then 403 outside the vault, and
  // only then the route's own checks.
  auto on = [this, &server](const char* method, const std::string& pattern, Handler fn) {
    // `fn` is captured by value because the route runs long after mount_rooms has returned. The
    // same holds for `room` and `admin` in the handlers below. `this` is a plain pointer, so this
    // object must still exist when a request comes in.
    server.route(method, pattern, [this, fn](const FakeRequest& r) {
      auto s = api_.authorize(r);
      if (!s) return FakeResponse::error(401, "unauthorized", "no session");
      if (!vault_member(r.param("vault"), *s)) return forbidden("not a member of this vault");
      return fn(r, *s);
    });
  };
  const std::string base = kVault;

  on("GET", base + "/conversations", [this](const FakeRequest& r, const FakeSession& s) {
    std::lock_guard l(m_);
    const std::string me = user_text(s);
    const std::string prefix = r.param("vault") + "/";
    // Started as an array so that a caller without conversations gets [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [key, c] : convs_) {
      if (!key.starts_with(prefix)) continue;
      // member() lets any session into an unmanaged conversation, so those are listed by looking
      // for the account id among their people instead.
      if (c.managed && member(c, s)) {
        out.push_back(conversation_json(r.param("vault"), key.substr(prefix.size()), c, me));
      } else if (!c.managed && std::find(c.people.begin(), c.people.end(), s.user_id) != c.people.end()) {
        // Set up by set_people: a room of its people, named by account id.
        out.push_back(conversation_json(r.param("vault"), key.substr(prefix.size()), c, s.user_id));
      }
    }
    return FakeResponse::json(out);
  });

  on("GET", base + "/people", [this](const FakeRequest& r, const FakeSession&) {
    nlohmann::json out = nlohmann::json::array();
    if (!files_) return FakeResponse::json(out);
    for (const auto& [user_id, role] : files_->members_of(r.param("vault"))) {
      auto a = api_.account(user_id);
      if (a) out.push_back({{"user", a->username + "@" + api_.server_id()}, {"username", a->username}});
    }
    return FakeResponse::json(out);
  });

  // The search and the making share one lock, so when both people ask at the same moment they get
  // the same conversation. The devices of both, the caller's own included, become pending
  // additions.
  on("POST", base + "/direct", [this](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    if (!body.is_object() || !body.contains("user") || !body["user"].is_string()) return bad_request("user is missing");
    const std::string other = body["user"].get<std::string>();
    auto a = account_of(api_, other);
    if (!a || (files_ && !files_->role(r.param("vault"), a->user_id))) return not_found("no such person in this vault");
    const std::string me = user_text(s);
    if (other == me) return bad_request("a direct conversation needs another person");
    std::lock_guard l(m_);
    const std::string prefix = r.param("vault") + "/";
    for (const auto& [key, c] : convs_) {
      if (!key.starts_with(prefix) || c.kind != "direct") continue;
      // Compared as sets, so it doesn't matter who started it: {ann, bob} equals {bob, ann}.
      std::set<std::string> pair(c.people.begin(), c.people.end());
      if (pair == std::set<std::string>{me, other}) return FakeResponse::json(conversation_json(r.param("vault"), key.substr(prefix.size()), c, me));
    }
    const std::string id = contracts::Ulid::generate().str();
    Conversation& c = conv(r.param("vault"), id);
    c.managed = true;
    c.kind = "direct";
    c.created = base::format_rfc3339(base::now_utc());
    c.people = {me, other};
    for (const auto& u : c.people)
      for (const auto& d : device_keys(u)) c.add.push_back(d);
    return FakeResponse::json(conversation_json(r.param("vault"), id, c, me));
  });

  on("POST", base + "/rooms", [this](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    auto members = strings(body, "members");
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string() || !members)
      return bad_request("a room needs a title and members");
    if (!body.contains("history") || body["history"] != "from_now") return bad_request("history is from_now");
    const std::string me = user_text(s);
    // The caller comes first and repeats are dropped: ann asking for [bob, bob, ann] gives {ann,
    // bob}. An empty list makes a room of the caller alone. An unknown person ends the request
    // before conv() is called, so no partial room is left behind.
    std::vector<std::string> people{me};
    for (const auto& u : *members) {
      auto a = account_of(api_, u);
      if (!a || (files_ && !files_->role(r.param("vault"), a->user_id)))
        return bad_request("not a person of this vault: " + u);
      if (std::find(people.begin(), people.end(), u) == people.end()) people.push_back(u);
    }
    std::lock_guard l(m_);
    const std::string id = contracts::Ulid::generate().str();
    Conversation& c = conv(r.param("vault"), id);
    c.managed = true;
    c.kind = "room";
    c.title = body["title"].get<std::string>();
    c.created = base::format_rfc3339(base::now_utc());
    c.people = people;
    for (const auto& u : people) {
      c.roles[u] = u == me ? "admin" : "member";
      for (const auto& d : device_keys(u)) c.add.push_back(d);
    }
    return FakeResponse::json(conversation_json(r.param("vault"), id, c, me));
  });

  // A room the caller administers; its answer on refusal.
  auto room = [this](const FakeRequest& r, const FakeSession& s) -> std::variant<Conversation*, FakeResponse> {
    // The caller must hold m_ and keep it while using the pointer, since the delete route may
    // erase the room once the lock is free. This checks that the caller is in the room, not that
    // they are an admin; the routes test that themselves, because a member may leave without being
    // one.
    auto it = convs_.find(r.param("vault") + "/" + r.param("conv"));
    if (it == convs_.end() || !it->second.managed || it->second.kind != "room") return not_found("no such room");
    if (!member(it->second, s)) return forbidden("not in this room");
    return &it->second;
  };
  // A person without a role entry is no admin.
  auto admin = [](const Conversation& c, const std::string& me) {
    auto it = c.roles.find(me);
    return it != c.roles.end() && it->second == "admin";
  };

  on("PATCH", base + "/rooms/{conv}", [this, room, admin](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string()) return bad_request("title is missing");
    std::lock_guard l(m_);
    auto found = room(r, s);
    if (auto* refused = std::get_if<FakeResponse>(&found)) return *refused;
    Conversation& c = *std::get<Conversation*>(found);
    if (!admin(c, user_text(s))) return forbidden("only the room's admins rename it");
    c.title = body["title"].get<std::string>();
    notice(c, user_text(s), {{"kind", "renamed"}, {"title", c.title}}, name_of(user_text(s)) + " renamed the room");
    return FakeResponse::json({{"id", r.param("conv")}, {"title", c.title}});
  });

  on("DELETE", base + "/rooms/{conv}", [this, room, admin](const FakeRequest& r, const FakeSession& s) {
    std::lock_guard l(m_);
    auto found = room(r, s);
    if (auto* refused = std::get_if<FakeResponse>(&found)) return *refused;
    if (!admin(*std::get<Conversation*>(found), user_text(s))) return forbidden("only the room's admins delete it");
    // Records, markers and roles go with the map entry, and the pointer in `found` is dead from
    // here on. No notice is written, as there is no stream left to hold it.
    convs_.erase(r.param("vault") + "/" + r.param("conv"));
    return FakeResponse::json({{"deleted", true}});
  });

  on("POST", base + "/rooms/{conv}/members", [this, room, admin](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    auto users = strings(body, "users");
    if (!users) return bad_request("users is missing");
    if (!body.contains("history") || body["history"] != "from_now") return bad_request("history is from_now");
    std::vector<std::string> told;
    {
      std::lock_guard l(m_);
      auto found = room(r, s);
      if (auto* refused = std::get_if<FakeResponse>(&found)) return *refused;
      Conversation& c = *std::get<Conversation*>(found);
      const std::string me = user_text(s);
      if (!admin(c, me)) return forbidden("only the room's admins add people");
      std::vector<std::string> added;
      // All names are checked before the next loop changes anything, so a refused request adds
      // nobody.
      for (const auto& u : *users) {
        auto a = account_of(api_, u);
        if (!a || (files_ && !files_->role(r.param("vault"), a->user_id)))
          return bad_request("not a person of this vault: " + u);
      }
      for (const auto& u : *users) {
        // Also catches a name given twice, as the first one is already in people by then. In a
        // room of ann and bob, [bob, cat, cat] adds cat once.
        if (std::find(c.people.begin(), c.people.end(), u) != c.people.end()) continue;
        c.people.push_back(u);
        c.roles[u] = "member";
        // Someone who comes back reads as a member again, no longer as a removed person.
        c.gone.erase(u);
        for (const auto& d : device_keys(u)) c.add.push_back(d);
        added.push_back(u);
      }
      // When everybody was in the room already, the request succeeds with no notice and no event.
      if (added.empty()) return FakeResponse::json(nlohmann::json::object());
      notice(c, me, {{"kind", "added"}, {"users", added}}, name_of(me) + " added " + joined(added));
      // Copied after the additions, so the new people are told too.
      told = c.people;
    }
    announce_mls(r.param("vault"), r.param("conv"), "add", told);
    return FakeResponse::json(nlohmann::json::object());
  });

  on("PATCH", base + "/rooms/{conv}/members/{user}", [this, room, admin](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    // A missing or non-string role becomes "", which the next test refuses along with unknown
    // roles.
    const std::string role = body.is_object() && body.contains("role") && body["role"].is_string() ? body["role"].get<std::string>() : "";
    if (role != "admin" && role != "member") return bad_request("role is admin or member");
    std::lock_guard l(m_);
    auto found = room(r, s);
    if (auto* refused = std::get_if<FakeResponse>(&found)) return *refused;
    Conversation& c = *std::get<Conversation*>(found);
    const std::string me = user_text(s), user = r.param("user");
    if (!admin(c, me)) return forbidden("only the room's admins change roles");
    // The room routes give each person a role on joining and erase it on leaving, so a role entry
    // serves as the test for being in the room.
    if (!c.roles.contains(user)) return not_found("not in this room: " + user);
    c.roles[user] = role;
    notice(c, me, {{"kind", "role"}, {"user", user}, {"role", role}}, name_of(me) + " made " + name_of(user) + " " + role);
    return FakeResponse::json({{"user", user}, {"role", role}});
  });

  on("DELETE", base + "/rooms/{conv}/members/{user}", [this, room, admin](const FakeRequest& r, const FakeSession& s) {
    std::vector<std::string> told;
    {
      std::lock_guard l(m_);
      auto found = room(r, s);
      if (auto* refused = std::get_if<FakeResponse>(&found)) return *refused;
      Conversation& c = *std::get<Conversation*>(found);
      const std::string me = user_text(s), user = r.param("user");
      // Members may take themselves out; removing somebody else needs an admin.
      if (user != me && !admin(c, me)) return forbidden("only the room's admins remove people");
      auto at = std::find(c.people.begin(), c.people.end(), user);
      if (at == c.people.end()) return not_found("not in this room: " + user);
      // Copied before the erase, so the removed person gets the event as well.
      told = c.people;
      c.people.erase(at);
      c.roles.erase(user);
      // The entry keeps may_read true for them; its value stays empty until a commit has removed
      // them.
      c.gone[user] = std::nullopt;
      for (const auto& d : device_keys(user)) {
        // A device still waiting to be added must leave that list, or the server would ask for its
        // addition and its removal at once.
        std::erase(c.add, d);
        c.remove.push_back(d);
      }
      notice(c, me, {{"kind", "removed"}, {"users", {user}}},
             user == me ? name_of(me) + " left" : name_of(me) + " removed " + name_of(user));
    }
    announce_mls(r.param("vault"), r.param("conv"), "remove", told);
    return FakeResponse::json(nlohmann::json::object());
  });

  on("PUT", base + "/mode", [this](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    const std::string mode = body.is_object() && body.contains("mode") && body["mode"].is_string() ? body["mode"].get<std::string>() : "";
    if (mode != "e2e" && mode != "records") return bad_request("mode is e2e or records");
    // role() gives an optional, and an empty one is unequal to Owner, so a person without a role
    // is refused too. Without files_ any session may set the mode.
    if (files_ && files_->role(r.param("vault"), s.user_id) != FakeRole::Owner)
      return forbidden("only the vault's owner sets the messaging mode");
    std::lock_guard l(m_);
    modes_[r.param("vault")] = mode;
    return FakeResponse::json({{"mode", mode}});
  });

  on("PUT", base + "/conversations/{conv}/mute", [this](const FakeRequest& r, const FakeSession& s) {
    const auto body = r.json();
    if (!body.is_object() || !body.contains("muted") || !body["muted"].is_boolean())
      return bad_request("muted is a boolean");
    std::lock_guard l(m_);
    auto it = convs_.find(r.param("vault") + "/" + r.param("conv"));
    // An unknown conversation and one the caller is not in get the same answer.
    if (it == convs_.end() || !member(it->second, s)) return not_found("no such conversation");
    if (body["muted"].get<bool>())
      it->second.muted.insert(user_text(s));
    else
      it->second.muted.erase(user_text(s));
    return FakeResponse::json({{"muted", body["muted"]}});
  });

  on("POST", base + "/conversations/{conv}/read", [this](const FakeRequest& r, const FakeSession& s) {
    // The id must parse as a ULID but need not name a message of this stream; conversation_json
    // then falls back to comparing ids.
    const auto body = r.json();
    if (!body.is_object() || !body.contains("upTo") || !body["upTo"].is_string() ||
        !contracts::Ulid::parse(body["upTo"].get<std::string>()))
      return bad_request("upTo is a message id");
    std::lock_guard l(m_);
    auto it = convs_.find(r.param("vault") + "/" + r.param("conv"));
    if (it == convs_.end() || !member(it->second, s)) return not_found("no such conversation");
    // The latest request replaces the marker even when its id is older, so the unread count can
    // rise again.
    it->second.read[user_text(s)] = body["upTo"].get<std::string>();
    return FakeResponse::json({{"upTo", body["upTo"]}});
  });
}

// These go straight to server.route and so need no session. Handlers that call a public method
// must not hold m_, because those methods lock it themselves; the two that reach into the maps
// directly take the lock here.
void FakeMessaging::mount_controls(FakeServer& server) {
  server.route("POST", "/_fake/messaging/{vault}/default", [this](const FakeRequest& r) {
    return FakeResponse::json({{"id", add_default_room(r.param("vault"))}});
  });
  const std::string conv = "/_fake/messaging/{vault}/{conv}";
  server.route("POST", conv + "/raw", [this](const FakeRequest& r) {
    append_raw(r.param("vault"), r.param("conv"), r.json());
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", conv + "/records", [this](const FakeRequest& r) {
    return FakeResponse::json(records(r.param("vault"), r.param("conv")));
  });
  server.route("POST", conv + "/swap", [this](const FakeRequest& r) {
    const auto in = r.json();
    const auto n = records(r.param("vault"), r.param("conv")).size();
    // Indexes count from 0: with 3 records, 2 passes and 3 is refused. is_number_unsigned also
    // turns away -1 and 1.5.
    if (!in.is_object() || !in.contains("a") || !in.contains("b") || !in["a"].is_number_unsigned() ||
        !in["b"].is_number_unsigned() || in["a"].get<std::size_t>() >= n || in["b"].get<std::size_t>() >= n)
      return bad_request("a and b are record indexes");
    swap_records(r.param("vault"), r.param("conv"), in["a"], in["b"]);
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("POST", conv + "/hold", [this](const FakeRequest& r) {
    const auto in = r.json();
    // Anything but an unsigned number, such as null or a missing n, lifts the hold instead of
    // being refused; 0 holds back the whole stream.
    std::optional<std::size_t> n;
    if (in.is_object() && in.contains("n") && in["n"].is_number_unsigned()) n = in["n"].get<std::size_t>();
    hold_after(r.param("vault"), r.param("conv"), n);
    return FakeResponse::json(nlohmann::json::object());
  });
  // What a hostile server tells every device in its group-state answers:
  // members to add ("add" member keys, "addUsers" every device of those
  // users) and people listed beside the conversation's own ("people").
  server.route("POST", conv + "/membership", [this](const FakeRequest& r) {
    const auto in = r.json();
    // strings() gives nullopt for a missing list and a malformed one alike, so the contains tests
    // below tell them apart: a missing list is allowed, a malformed one is refused.
    auto add = strings(in, "add"), users = strings(in, "addUsers"), people = strings(in, "people");
    if (!in.is_object() || (in.contains("add") && !add) || (in.contains("addUsers") && !users) ||
        (in.contains("people") && !people))
      return bad_request("add, addUsers and people are lists of strings");
    std::lock_guard l(m_);
    // Written with this-> because the local string `conv` hides the method's name.
    Conversation& c = this->conv(r.param("vault"), r.param("conv"));
    // Additions pile up from one request to the next, while `people` replaces the earlier list.
    // The conversation's real people stay as they are, so nobody gains or loses access, and no
    // notice or event goes out.
    if (add) c.add.insert(c.add.end(), add->begin(), add->end());
    if (users)
      for (const auto& u : *users)
        for (const auto& d : device_keys(u)) c.add.push_back(d);
    if (people) c.listed = *people;
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("POST", conv + "/flip", [this](const FakeRequest& r) {
    const auto in = r.json();
    if (!in.is_object() || !in.contains("index") || !in["index"].is_number_unsigned() || !in.contains("at") ||
        !in["at"].is_number_unsigned())
      return bad_request("index and at are numbers");
    if (!flip_bit(r.param("vault"), r.param("conv"), in["index"], in["at"])) return bad_request("no such byte");
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("POST", conv + "/welcome", [this](const FakeRequest& r) {
    const auto in = r.json();
    const std::string device = string_member(in, "device"), data = string_member(in, "data");
    // Only the encoding is checked; the decoded bytes may be anything, so a test can hand out a
    // broken Welcome.
    if (device.empty() || !base::base64url_decode(data)) return bad_request("device and data (base64url) are needed");
    set_welcome(r.param("vault"), r.param("conv"), device, data);
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", conv + "/read", [this](const FakeRequest& r) {
    return FakeResponse::json(read_markers(r.param("vault"), r.param("conv")));
  });
  server.route("POST", "/_fake/messaging/leak", [this](const FakeRequest& r) {
    const auto in = r.json();
    // A body without `on` turns the leak off.
    leak_stream(in.is_object() && in.value("on", false));
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("POST", "/_fake/messaging/page-size", [this](const FakeRequest& r) {
    const auto in = r.json();
    // Zero is refused because a page without records could not move a reader forward.
    if (!in.is_object() || !in.contains("n") || !in["n"].is_number_unsigned() || in["n"] == 0)
      return bad_request("n is a positive number");
    set_page_size(in["n"].get<std::size_t>());
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", "/_fake/messaging/key-packages", [this](const FakeRequest&) {
    std::lock_guard l(m_);
    nlohmann::json out = nlohmann::json::object();
    // The device's object comes into being on first use, so a device known to just one of the two
    // maps shows that member alone. With 3 packages in stock after 2 uploads it reads {stock: 3,
    // uploads: 2}.
    for (const auto& [device, stock] : stock_) out[device]["stock"] = stock.size();
    for (const auto& [device, n] : uploads_) out[device]["uploads"] = n;
    return FakeResponse::json(out);
  });
}

}  // namespace tarnelo::testing
