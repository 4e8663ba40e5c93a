/*
 * Plays the messaging side of a server in memory. Devices upload key packages; claim takes them
 * out of stock and remembers whose they were; the next commit with a welcome leaves that welcome
 * for those devices, and group_state hands it to the one asking. Commits, messages, edits, deletes
 * and notices all become records of one list per conversation, which stream serves in pages. The
 * state is shared under m_: conv(), push() and now_text() take no lock and count on the caller
 * holding it. The remaining methods let a test set the state, damage the stream or look inside.
 */
#include "support/fake_messaging.hpp"

#include "support/fake_vaults.hpp"

#include "base/codec.hpp"
#include <contracts/ids.hpp>
#include "base/time.hpp"
#include <mls/messages.hpp>

namespace tarnelo::testing {

namespace {

constexpr const char* kBase = "/api/v1/vaults/{vault}/messages/conversations/{conv}";

FakeResponse conflict(std::string message) { return FakeResponse::error(409, "conflict", std::move(message)); }

// Zero-padded to twelve digits because stream compares seqs as text: "000000000009" sorts before
// "000000000010", while "9" would sort after "10". The buffer has room for the 20 digits of the
// largest 64-bit number.
std::string seq_text(std::uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

// A user by account id or by "{username}@{server id}".
std::optional<FakeAccount> account_of(const FakeApi& api, const std::string& user) {
  // An account id wins over a name. Otherwise the text is cut at its first "@", and "ada@s1" finds
  // the account named ada only if s1 is this server's id; a user of another server gives nullopt.
  if (auto a = api.account(user)) return a;
  const auto at = user.find('@');
  if (at == std::string::npos || user.substr(at + 1) != api.server_id()) return std::nullopt;
  return api.account_by_name(user.substr(0, at));
}

namespace {

}  // namespace

FakeMessaging::FakeMessaging(FakeServer& server, FakeApi& api) : api_(api) {
  // Wraps a member function so that it runs only with a session and otherwise answers 401. The
  // routes capture `this`, so the object must outlive their use by the server.
  auto authed = [this](auto fn) {
    return [this, fn](const FakeRequest& r) {
      auto s = api_.authorize(r);
      if (!s) return FakeResponse::error(401, "unauthorized", "no session");
      return (this->*fn)(r, *s);
    };
  };
  server.route("GET", "/api/v1/devices/me/key-packages", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    std::lock_guard l(m_);
    // A device that never uploaded gets an empty stock here and so a count of 0.
    return FakeResponse::json({{"count", stock_[s->device_pub].size()}});
  });
  server.route("POST", "/api/v1/devices/me/key-packages", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    auto body = r.json();
    if (!body.is_object() || !body.contains("keyPackages") || !body["keyPackages"].is_array())
      return bad_request("keyPackages is missing");
    std::lock_guard l(m_);
    for (const auto& kp : body["keyPackages"])
      if (kp.is_string()) stock_[s->device_pub].push_back(kp.get<std::string>());
    // Counts upload requests, not packages. group_state compares this number with the one kept
    // when the device joined, to tell whether it has uploaded since.
    ++uploads_[s->device_pub];
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", "/api/v1/vaults/{vault}/messages/notifications", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    std::lock_guard l(m_);
    auto it = levels_.find(r.param("vault") + "/" + s->user_id);
    // The route answers "mentions" for a user who never chose a level, while notification_level()
    // gives nullopt, so a test can tell a default from a choice.
    return FakeResponse::json({{"level", it == levels_.end() ? "mentions" : it->second}});
  });
  server.route("PUT", "/api/v1/vaults/{vault}/messages/notifications", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    const std::string level = string_member(r.json(), "level");
    if (level != "mentions" && level != "all" && level != "none") return bad_request("level is mentions, all or none");
    std::lock_guard l(m_);
    levels_[r.param("vault") + "/" + s->user_id] = level;
    return FakeResponse::json({{"level", level}});
  });
  server.route("GET", "/api/v1/devices/me/push/vapid", [this](const FakeRequest& r) {
    if (!api_.authorize(r)) return FakeResponse::error(401, "unauthorized", "no session");
    std::lock_guard l(m_);
    // Without a key the answer is an empty object, not a null publicKey.
    return FakeResponse::json(vapid_ ? nlohmann::json{{"publicKey", *vapid_}} : nlohmann::json::object());
  });
  server.route("POST", "/api/v1/devices/me/push", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    auto body = r.json();
    // value() throws on anything but an object, so the type is checked first; keys is then null
    // and the registration is refused below.
    const auto keys = body.is_object() ? body.value("keys", nlohmann::json()) : nlohmann::json();
    const std::string transport = string_member(body, "transport");
    if (string_member(body, "endpoint").empty() || (transport != "unifiedpush" && transport != "fcm") || !keys.is_object() ||
        string_member(keys, "auth").empty() || string_member(keys, "p256dh").empty())
      return bad_request("a push registration needs endpoint, keys and transport");
    std::lock_guard l(m_);
    // One registration for each device: a later one replaces the earlier. It is kept as received,
    // for push_registration() to show.
    push_[s->device_pub] = body;
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("DELETE", "/api/v1/devices/me/push", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    std::lock_guard l(m_);
    // Erasing a registration that does not exist does nothing, so a repeated DELETE gets the same
    // answer.
    push_.erase(s->device_pub);
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", std::string(kBase) + "/mls", authed(&FakeMessaging::group_state));
  server.route("POST", std::string(kBase) + "/mls", authed(&FakeMessaging::post_mls));
  server.route("POST", std::string(kBase) + "/mls/key-packages", authed(&FakeMessaging::claim));
  server.route("GET", std::string(kBase) + "/stream", authed(&FakeMessaging::stream));
  // post_message takes the kind as a third argument, which authed does not pass, so this route and
  // the two after it check the session themselves.
  server.route("POST", kBase, [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    return post_message(r, *s, "message");
  });
  server.route("PATCH", std::string(kBase) + "/{message}", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    return post_message(r, *s, "edit");
  });
  server.route("DELETE", std::string(kBase) + "/{message}", [this](const FakeRequest& r) {
    auto s = api_.authorize(r);
    if (!s) return FakeResponse::error(401, "unauthorized", "no session");
    return post_message(r, *s, "delete");
  });
  mount_rooms(server);
}

std::optional<std::string> FakeMessaging::notification_level(const std::string& vault, const std::string& user) const {
  std::lock_guard l(m_);
  auto it = levels_.find(vault + "/" + user);
  if (it == levels_.end()) return std::nullopt;
  return it->second;
}

// Gives a JSON null for a device without a registration.
nlohmann::json FakeMessaging::push_registration(const std::string& device_pub) const {
  std::lock_guard l(m_);
  auto it = push_.find(device_pub);
  return it == push_.end() ? nlohmann::json() : it->second;
}

void FakeMessaging::set_vapid_key(std::optional<std::string> key) {
  std::lock_guard l(m_);
  vapid_ = std::move(key);
}

// Makes the conversation on first use, so tests and routes need no separate step to create one.
// The const readers below use find() instead and leave the map as it is.
FakeMessaging::Conversation& FakeMessaging::conv(const std::string& vault, const std::string& c) {
  return convs_[vault + "/" + c];
}
FakeMessaging::Conversation& FakeMessaging::conv(const FakeRequest& r) { return conv(r.param("vault"), r.param("conv")); }

// With next_seq at 5, a record without a seq gets "000000000005" and the counter moves to 6. A
// record that brings its own seq keeps it and leaves the counter at 5. A record that is no object
// is stored without a seq but still uses up a number. The stored record is returned so that
// post_mls can read the seq it was given.
nlohmann::json FakeMessaging::push(Conversation& c, nlohmann::json record) {
  if (!record.is_object() || !record.contains("seq")) {
    if (record.is_object()) record["seq"] = seq_text(c.next_seq);
    ++c.next_seq;
  }
  c.records.push_back(record);
  return record;
}

FakeResponse FakeMessaging::group_state(const FakeRequest& r, const FakeSession& s) {
  std::lock_guard l(m_);
  Conversation& c = conv(r);
  if (!may_read(c, s)) return FakeResponse::error(403, "forbidden", "not in this conversation");
  nlohmann::json people = nlohmann::json::array();
  // The conversation's people come first, then the additional listed users not among them. A name
  // that leads to no account is left out of the answer.
  std::vector<std::string> listed = c.people;
  for (const auto& u : c.listed)
    if (std::find(listed.begin(), listed.end(), u) == listed.end()) listed.push_back(u);
  for (const auto& u : listed) {
    auto a = account_of(api_, u);
    if (a) people.push_back({{"user", u}, {"identityPub", a->identity_pub}});
  }
  // Either switch is enough: the conversation's own or the mode of its whole vault.
  const bool records = c.records_mode || modes_[r.param("vault")] == "records";
  // Besides the pending additions: a device of the conversation's people
  // that has published key packages since the server put it into the group
  // has started over or fallen behind, and is to be added again.
  nlohmann::json add = c.add;
  if (c.group) {
    std::set<std::string> people_ids;
    for (const auto& u : c.people)
      if (auto a = account_of(api_, u)) people_ids.insert(a->user_id);
    const auto sessions = api_.sessions();
    for (const auto& [device, uploads] : c.joined) {
      // A device that joined at upload count 1 and is now at 2 has uploaded since; at 1 it has not
      // and is skipped. An empty stock is skipped too, because claim would have no package to hand
      // out for it.
      if (uploads_[device] <= uploads || stock_[device].empty()) continue;
      // The device must have a session of one of the conversation's people, so that a device whose
      // owner is no longer among them is not offered for adding.
      const bool theirs = std::any_of(sessions.begin(), sessions.end(), [&](const FakeSession& x) {
        return x.device_pub == device && people_ids.contains(x.user_id);
      });
      const std::string key = "device:" + device;
      if (theirs && std::find(add.begin(), add.end(), key) == add.end()) add.push_back(key);
    }
  }
  nlohmann::json out{{"people", people}, {"group", c.group}, {"records", records},
                     {"add", add},     {"remove", c.remove}, {"welcome", nullptr}};
  // The welcome is looked up for the asking device alone, and is null for the others. Reading it
  // does not use it up, so the same one is answered again.
  if (auto w = c.welcomes.find(s.device_pub); w != c.welcomes.end()) out["welcome"] = {{"data", w->second}};
  if (c.since) out["since"] = *c.since;
  return FakeResponse::json(out);
}

// "create" marks the group as existing at epoch 0; "commit" moves it on by one. The checks of a
// commit all come before the first change, so a refused one leaves epoch, records and pending
// lists as they were.
FakeResponse FakeMessaging::post_mls(const FakeRequest& r, const FakeSession& s) {
  auto body = r.json();
  if (!body.is_object()) return bad_request("not JSON");
  const std::string kind = string_member(body, "kind");
  std::lock_guard l(m_);
  Conversation& c = conv(r);
  if (!member(c, s)) return FakeResponse::error(403, "forbidden", "not in this conversation");
  if (kind == "create") {
    if (c.group) return conflict("the conversation has a group");
    // Both texts are only checked to be base64url; neither is kept.
    if (!base::base64url_decode(string_member(body, "groupInfo")) ||
        !base::base64url_decode(string_member(body, "ratchetTree")))
      return bad_request("not base64url");
    c.group = true;
    c.epoch = 0;
    // The creating device is in the group from the start.
    if (c.managed) std::erase(c.add, "device:" + s.device_pub);
    // The present upload count is the mark for this device: only a later upload makes group_state
    // ask for it to be added again.
    c.joined[s.device_pub] = uploads_[s.device_pub];
    return FakeResponse::json(nlohmann::json::object());
  }
  if (kind != "commit") return bad_request("unknown kind");
  if (!c.group) return conflict("the conversation has no group");
  auto bytes = base::base64url_decode(string_member(body, "commit"));
  if (!bytes) return bad_request("not base64url");
  platform::mls::MlsMessage msg;
  // The decoder throws on malformed bytes, which becomes an ordinary refusal carrying its message.
  try {
    msg = platform::mls::decode_message(*bytes);
  } catch (const std::exception& e) {
    return bad_request(std::string("commit: ") + e.what());
  }
  // The commit must come as a PublicMessage, since its group id and epoch are read here in the
  // open.
  auto* pm = std::get_if<platform::mls::PublicMessage>(&msg.body);
  if (!pm || pm->content.content_type() != platform::mls::ContentType::commit) return bad_request("not a commit");
  // The group id is the conversation id as plain text bytes, which is what allows the comparison
  // with the path.
  const std::string gid(pm->content.group_id.begin(), pm->content.group_id.end());
  if (gid != r.param("conv")) return bad_request("commit for another group");
  // Decides between commits made at the same time: if two were made at epoch 3, the first moves
  // the group to 4 and the second, still naming 3, gets the 409.
  if (pm->content.epoch != c.epoch) return conflict("a commit of this epoch came first");
  ++c.epoch;
  const auto pushed = push(c, {{"kind", "commit"}, {"data", string_member(body, "commit")}});
  const std::string welcome = string_member(body, "welcome");
  // A welcome marks a commit that adds. The one text goes to every device claimed since the last
  // commit, and each leaves the pending additions and is marked with its present upload count.
  if (!welcome.empty()) {
    for (const auto& d : c.claimed) {
      c.welcomes[d] = welcome;
      std::erase(c.add, "device:" + d);
      c.joined[d] = uploads_[d];
    }
  } else {
    // A commit without a welcome counts as carrying out the pending removals. Seven characters are
    // cut off because that is the length of "device:".
    for (const auto& key : c.remove)
      if (key.rfind("device:", 0) == 0) c.joined.erase(key.substr(7));
    c.remove.clear();
    // The removed read up to the commit that removed them.
    for (auto& [user, cut] : c.gone)
      if (!cut) cut = string_member(pushed, "seq");
  }
  // Cleared after either sort of commit, so that a later welcome does not reach devices claimed
  // for this one.
  c.claimed.clear();
  return FakeResponse::json(nlohmann::json::object());
}

// Takes one key package out of stock for each device named. Entries that are not text, lack the
// "device:" prefix or have no stock left are passed over without an error, so the answer can be
// shorter than the question.
FakeResponse FakeMessaging::claim(const FakeRequest& r, const FakeSession& s) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("members") || !body["members"].is_array())
    return bad_request("members is missing");
  std::lock_guard l(m_);
  Conversation& c = conv(r);
  if (!member(c, s)) return FakeResponse::error(403, "forbidden", "not in this conversation");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : body["members"]) {
    if (!m.is_string()) continue;
    const std::string key = m.get<std::string>();
    if (key.rfind("device:", 0) != 0) continue;
    const std::string device = key.substr(7);
    auto& stock = stock_[device];
    if (stock.empty()) continue;
    // The newest first: a device that started over from an empty state
    // uploads new ones, and its older ones are for a state it no longer has.
    nlohmann::json entry{{"member", key}, {"keyPackage", stock.back()}};
    // The entry already holds its copy. Removing the package here keeps a second claim from
    // getting the same one.
    stock.pop_back();
    // The owner is found through the device's session; without one the entry has no "user" member.
    for (const auto& session : api_.sessions())
      if (session.device_pub == device) entry["user"] = c.managed ? user_text(session) : session.user_id;
    // Remembered for post_mls, which gives the next welcome to these devices.
    c.claimed.push_back(device);
    out.push_back(entry);
  }
  return FakeResponse::json({{"keyPackages", out}});
}

FakeResponse FakeMessaging::stream(const FakeRequest& r, const FakeSession& s) {
  std::lock_guard l(m_);
  Conversation& c = conv(r);
  if (!may_read(c, s)) return FakeResponse::error(403, "forbidden", "not in this conversation");
  const auto after = r.query_param("after");
  // hold counts records, not seqs: with 5 records and a hold of 3 the last two stay unseen, and a
  // hold above the size changes nothing.
  std::size_t visible = std::min(c.records.size(), c.hold.value_or(c.records.size()));
  // A removed person's stream ends with the commit that removed it.
  if (!member(c, s) && !leak_) {
    // With a cut at "000000000007" the count stops at the first record with a higher seq, so
    // record 7, the removing commit, is still served. Without a cut yet the stream is not
    // shortened.
    auto g = c.gone.find(user_text(s));
    if (g != c.gone.end() && g->second) {
      std::size_t k = 0;
      while (k < visible && !(c.records[k].is_object() && string_member(c.records[k], "seq") > *g->second)) ++k;
      visible = k;
    }
  }
  nlohmann::json items = nlohmann::json::array();
  bool more = false;
  for (std::size_t i = 0; i < visible; ++i) {
    const auto& rec = c.records[i];
    // `after` is exclusive: the record with that very seq is skipped. Records that are no objects
    // have no seq and are served each time. A stalled stream ignores `after`, so the reader gets
    // the first page again and again with more set.
    if (!stall_ && after && rec.is_object() && string_member(rec, "seq") <= *after) continue;
    // Checked before adding, so more is set only when a further record is waiting: with a page
    // size of 3, three records give false and four give true.
    if (items.size() == page_size_) {
      more = true;
      break;
    }
    items.push_back(rec);
  }
  return FakeResponse::json({{"items", items}, {"more", more || stall_}});
}

// Serves new messages, edits and deletes alike, each as a new record; the earlier record is never
// altered. The record and its events are prepared under the lock and the events published after
// it.
FakeResponse FakeMessaging::post_message(const FakeRequest& r, const FakeSession& s, std::string_view kind) {
  auto body = r.json();
  auto account = api_.account(s.user_id);
  std::vector<std::string> told;
  FakeEvents* events = nullptr;
  nlohmann::json announce;
  std::unique_lock l(m_);
  Conversation& c = conv(r);
  if (!member(c, s)) return FakeResponse::error(403, "forbidden", "not in this conversation");
  const std::string at = now_text();
  // The sender is written in the form this kind of conversation uses, and later edits and resends
  // are compared with that text.
  const std::string sender = c.managed ? user_text(s) : s.user_id;
  nlohmann::json rec{{"kind", kind}, {"sender", sender}, {"at", at}};
  if (kind == "message") {
    if (!body.is_object() || string_member(body, "ciphertext").empty()) return bad_request("ciphertext is missing");
    // A clientId names one message of the conversation: a post sent again
    // (its answer was lost) is answered with the message it made.
    const std::string client = string_member(body, "clientId");
    // An empty clientId never matches, so such posts each make a message. A resend adds no record
    // and no event. If the known message is no longer among the records, the post falls through
    // and becomes a new message under the same clientId.
    if (auto known = c.client_ids.find(client); !client.empty() && known != c.client_ids.end()) {
      for (const auto& old : c.records)
        if (string_member(old, "kind") == "message" && string_member(old, "id") == known->second) {
          if (string_member(old, "sender") != sender) return conflict("this clientId names another sender's message");
          return FakeResponse::json({{"id", old["id"]}, {"sender", old["sender"]}, {"at", old["at"]}});
        }
    }
    rec["id"] = contracts::Ulid::generate().str();
    if (!client.empty()) c.client_ids[client] = rec["id"];
  } else {
    rec["id"] = r.param("message");
    // Only the sender edits or deletes a message.
    const nlohmann::json* original = nullptr;
    // `original` points into c.records and is good only until push() below adds to them.
    for (const auto& old : c.records)
      if (string_member(old, "kind") == "message" && string_member(old, "id") == rec["id"]) original = &old;
    // Only managed conversations look at the original; elsewhere the record is made whatever id it
    // names. The next line may follow the pointer because a null one has returned here.
    if (c.managed && !original) return FakeResponse::error(404, "not_found", "no such message");
    if (c.managed && string_member(*original, "sender") != sender)
      return FakeResponse::error(403, "forbidden", "only the sender changes a message");
  }
  // A delete carries no content, so its body is not looked at.
  if (kind != "delete") {
    if (!body.is_object() || !base::base64url_decode(string_member(body, "ciphertext"))) return bad_request("not base64url");
    rec["data"] = string_member(body, "ciphertext");
    rec["senderDeviceKey"] = s.device_pub;
    rec["senderKey"] = account ? account->identity_pub : std::string();
    if (body.contains("mentions")) rec["mentions"] = body["mentions"];
  }
  // push() gets a copy, so rec itself stays without a seq; the events and the answer below need
  // only its id and data.
  push(c, rec);
  // Everyone in the conversation (the sender's other devices too) hears of
  // the change; the others are also notified of a new message.
  std::vector<std::string> everyone;
  nlohmann::json change;
  // Without an events object both lists stay empty and the loops at the end publish nothing.
  if (events_) {
    events = events_;
    for (const auto& user : c.people) {
      // People may be listed by name, so each is turned into an account id; one without an account
      // here goes by the text as listed.
      auto a = account_of(api_, user);
      everyone.push_back(a ? a->user_id : user);
    }
    change = {{"type", "message"},
              {"vault", r.param("vault")},
              {"conversation", r.param("conv")},
              {"id", rec["id"]},
              {"change", kind == "message" ? "new" : std::string(kind)}};
  }
  if (kind == "message" && events_) {
    for (const auto& user : c.people)
      if (user != sender) {
        auto a = account_of(api_, user);
        told.push_back(a ? a->user_id : user);
      }
    announce = {{"type", "notify"},
                {"vault", r.param("vault")},
                {"conversation", r.param("conv")},
                {"message", rec["id"]},
                {"sender", sender},
                {"senderName", account ? account->username : std::string()},
                {"kind", "message"},
                {"at", at},
                {"ciphertext", rec["data"]}};
  }
  // Everything the loops need is in locals by now. Publishing without m_ means other requests do
  // not wait for it.
  l.unlock();
  for (const auto& user : everyone) events->publish(r.param("vault"), change.dump(), user);
  for (const auto& user : told) events->publish(r.param("vault"), announce.dump(), user);
  if (kind == "edit") return FakeResponse::json({{"editedAt", at}});
  if (kind == "delete") return FakeResponse::json(nlohmann::json::object());
  return FakeResponse::json({{"id", rec["id"]}, {"sender", sender}, {"at", at}});
}

void FakeMessaging::set_people(const std::string& v, const std::string& c, std::vector<std::string> users) {
  std::lock_guard l(m_);
  conv(v, c).people = std::move(users);
}
void FakeMessaging::set_membership(const std::string& v, const std::string& c, std::vector<std::string> add,
                                   std::vector<std::string> remove) {
  std::vector<std::string> people;
  // Decided before the lists are moved away below, which would leave them empty. When both have
  // entries the announcement says "add"; when both are empty there is none.
  const char* pending = !add.empty() ? "add" : !remove.empty() ? "remove" : nullptr;
  FakeEvents* events = nullptr;
  {
    std::lock_guard l(m_);
    conv(v, c).add = std::move(add);
    conv(v, c).remove = std::move(remove);
    people = conv(v, c).people;
    events = events_;
  }
  // The lock's block has ended here, so the announcement is made without m_, from the copies taken
  // inside it.
  if (!events || !pending) return;
  announce_mls(v, c, pending, people);
}

// The pointer is not owned: the events object must live as long as it is set here. Null turns the
// events off.
void FakeMessaging::use_events(FakeEvents* events) {
  std::lock_guard l(m_);
  events_ = events;
}
void FakeMessaging::set_since(const std::string& v, const std::string& c, std::optional<std::string> since) {
  std::lock_guard l(m_);
  conv(v, c).since = std::move(since);
}
void FakeMessaging::set_records_mode(const std::string& v, const std::string& c, bool records) {
  std::lock_guard l(m_);
  conv(v, c).records_mode = records;
}
void FakeMessaging::set_page_size(std::size_t n) {
  std::lock_guard l(m_);
  page_size_ = n;
}
// The record is not checked, so a test can add one that is no object or that brings its own seq;
// push() says how each is numbered.
void FakeMessaging::append_raw(const std::string& v, const std::string& c, nlohmann::json record) {
  std::lock_guard l(m_);
  push(conv(v, c), std::move(record));
}
void FakeMessaging::append_notice(const std::string& v, const std::string& c, nlohmann::json notice, std::string text) {
  std::lock_guard l(m_);
  push(conv(v, c), {{"kind", "notice"},
                    {"id", contracts::Ulid::generate().str()},
                    {"sender", "system"},
                    {"at", now_text()},
                    {"notice", std::move(notice)},
                    {"text", std::move(text)}});
}
// Goes round push(), so the copy keeps the original's seq at the end of the list. With 5 records
// and a copy of number 2, a reader from the start sees 2 again after 5, but one asking after 5
// does not. An index out of range throws.
void FakeMessaging::duplicate_record(const std::string& v, const std::string& c, std::size_t i) {
  std::lock_guard l(m_);
  auto& rs = conv(v, c).records;
  rs.push_back(rs.at(i));
}
// Records A with seq 1 and B with seq 2 become B with seq 1 and A with seq 2, so the numbers still
// rise while the contents arrive in the wrong order.
void FakeMessaging::swap_records(const std::string& v, const std::string& c, std::size_t a, std::size_t b) {
  std::lock_guard l(m_);
  auto& rs = conv(v, c).records;
  std::swap(rs.at(a), rs.at(b));
  // The stream order changes; the seqs stay with their places.
  std::swap(rs.at(a)["seq"], rs.at(b)["seq"]);
}
// The index must be in range: erase does not check it as at() does. The other records keep their
// seqs, so the reader meets a gap.
void FakeMessaging::drop_record(const std::string& v, const std::string& c, std::size_t i) {
  std::lock_guard l(m_);
  auto& rs = conv(v, c).records;
  rs.erase(rs.begin() + std::ptrdiff_t(i));
}
void FakeMessaging::hold_after(const std::string& v, const std::string& c, std::optional<std::size_t> n) {
  std::lock_guard l(m_);
  conv(v, c).hold = n;
}
// Flips the lowest bit of byte `at` of the decoded data, not of its text, so 0x41 becomes 0x40 and
// the result is still valid base64url. Returns false and changes nothing when the record or the
// byte does not exist.
bool FakeMessaging::flip_bit(const std::string& v, const std::string& c, std::size_t index, std::size_t at) {
  std::lock_guard l(m_);
  auto& rs = conv(v, c).records;
  if (index >= rs.size() || !rs[index].is_object()) return false;
  auto data = base::base64url_decode(string_member(rs[index], "data"));
  if (!data || at >= data->size()) return false;
  (*data)[at] ^= 0x01;
  rs[index]["data"] = base::base64url_encode(*data);
  return true;
}
// Replaces whatever welcome a commit left for this device; group_state hands it out as it would a
// real one.
void FakeMessaging::set_welcome(const std::string& v, const std::string& c, const std::string& device_pub,
                                std::string welcome) {
  std::lock_guard l(m_);
  conv(v, c).welcomes[device_pub] = std::move(welcome);
}
void FakeMessaging::stall_stream(bool stall) {
  std::lock_guard l(m_);
  stall_ = stall;
}
// A set time is used for all later records until nullopt brings the clock back.
void FakeMessaging::set_time(std::optional<std::string> at) {
  std::lock_guard l(m_);
  time_ = std::move(at);
}
std::string FakeMessaging::now_text() const { return time_ ? *time_ : base::format_rfc3339(base::now_utc()); }
// Returns a copy made under the lock, so a test can go through it while requests go on adding
// records.
std::vector<nlohmann::json> FakeMessaging::records(const std::string& v, const std::string& c) const {
  std::lock_guard l(m_);
  auto it = convs_.find(v + "/" + c);
  return it == convs_.end() ? std::vector<nlohmann::json>{} : it->second.records;
}
// 0 means a new group as well as an unknown conversation; has_group() tells them apart.
std::uint64_t FakeMessaging::epoch(const std::string& v, const std::string& c) const {
  std::lock_guard l(m_);
  auto it = convs_.find(v + "/" + c);
  return it == convs_.end() ? 0 : it->second.epoch;
}
bool FakeMessaging::has_group(const std::string& v, const std::string& c) const {
  std::lock_guard l(m_);
  auto it = convs_.find(v + "/" + c);
  return it != convs_.end() && it->second.group;
}
std::size_t FakeMessaging::key_package_stock(const std::string& device_pub) const {
  std::lock_guard l(m_);
  auto it = stock_.find(device_pub);
  return it == stock_.end() ? 0 : it->second.size();
}

}  // namespace tarnelo::testing
