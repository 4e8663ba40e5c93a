// The fake server's messaging side: key packages per device, and per
// conversation its group state, record stream and MLS posts, as strict as the
// real server is about who wins a race.
//
//   FakeServer server;  FakeApi api(server);
//   FakeMessaging msg(server, api);
//   msg.set_people(vault, conv, {ann_id, bob_id});
//   msg.set_membership(vault, conv, {"device:…"}, {});
//
// Routes (under /api/v1, every one needs a session; {base} is
// /vaults/{vault}/messages/conversations/{conversation}):
//   GET  /devices/me/key-packages      {count} of this device's stock
//   POST /devices/me/key-packages      {keyPackages:[b64…]} adds to the stock
//   GET  {base}/mls                    {people, welcome, group, since?, records, remove, add}
//   GET  {base}/mls                    add: the pending additions, and every device of the
//                                      people that published key packages since the server
//                                      put it into the group (it started over or fell behind)
//   POST {base}/mls                    create: the first wins, later ones 409;
//                                      commit: the first of its epoch wins (group id and
//                                      epoch read from the PublicMessage), later ones 409;
//                                      its Welcome goes to the devices whose key packages
//                                      were claimed for it
//   POST {base}/mls/key-packages       {members} → one package per device asked, the
//                                      newest of its stock
//   GET  {base}/stream[?after=seq]     {items, more}; seq is zero-padded decimal
//   POST {base}                        a post → "message" record; {id, sender, at}; a
//                                      clientId already used in the conversation answers
//                                      its message again (409 when another sender's)
//   PATCH/DELETE {base}/{message}      "edit" / "delete" records
//   GET  /vaults/{vault}/messages/conversations  the caller's conversations:
//                                      [{id, kind, title, with, default, members:[{user, role}],
//                                        role, unread, muted, left, lastMessageAt, records}]
//                                      (the direct and room routes answer one of these):
//                                      with: the other person of a direct conversation ("" in a
//                                      room); role: the caller's; unread: others' messages after
//                                      the caller's read marker, deletions left out; left: the other
//                                      person of a direct conversation is no longer in the vault;
//                                      lastMessageAt: the last message's time, else when it was made;
//                                      a conversation set up by set_people shows as a room of its
//                                      people to each of them
//   GET  /vaults/{vault}/messages/people           [{user, username}] of the vault's members
//   POST /vaults/{vault}/messages/direct           {user} → the direct conversation (made once)
//   POST /vaults/{vault}/messages/rooms            {title, members, history:"from_now"} → the room
//   PATCH/DELETE /vaults/{vault}/messages/rooms/{conv}            {title} / none (admins)
//   POST /vaults/{vault}/messages/rooms/{conv}/members             {users, history:"from_now"} (admins)
//   PATCH/DELETE /vaults/{vault}/messages/rooms/{conv}/members/{user}   {role} (admins) / none
//                                      (admins, or the member itself)
//   PUT  /vaults/{vault}/messages/mode             {mode: e2e|records} (the vault's owner)
//   PUT  {base}/mute                   {muted}
//   POST {base}/read                   {upTo}: the caller's read marker
//   Adding or removing members sets the group's pending add (every device
//   of the people added) or remove, writes a notice record and sends an
//   `mls` event. In a room or direct conversation made through these
//   routes only its people may use it; a removed person reads its stream up
//   to the commit that removed it (all of it while the stream leaks), its
//   user id given as "{username}@{server id}".
//   GET  /vaults/{vault}/messages/notifications   {level} of the caller (mentions when unset)
//   PUT  /vaults/{vault}/messages/notifications   {level: mentions|all|none}
//   GET  /devices/me/push/vapid        {publicKey}
//   POST /devices/me/push              {endpoint, keys:{auth, p256dh}, transport}
//   DELETE /devices/me/push
// Every post, edit and delete sends a `message` event ({id, change: new,
// edit, delete}) to every person of the conversation.
// Records carry senderDeviceKey and senderKey of the posting device and its
// account. Knobs below change the stream the way a faulty server might.
// Thread-safe.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_vault_files.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace tarnelo::testing {

class FakeEvents;

// A user by account id or by "{username}@{server id}".
std::optional<FakeAccount> account_of(const FakeApi& api, const std::string& user);

class FakeMessaging {
 public:
  FakeMessaging(FakeServer& server, FakeApi& api);
  FakeMessaging(const FakeMessaging&) = delete;
  FakeMessaging& operator=(const FakeMessaging&) = delete;

  // Announces on the vaults' event streams, as the server does: a `notify`
  // event (with the ciphertext) to every other person of the conversation
  // on each post, an `mls` event to every person when set_membership asks
  // for a change. `events` must outlive this object.
  void use_events(FakeEvents* events);

  // The people of a conversation, by user id (identity keys from FakeApi).
  void set_people(const std::string& vault, const std::string& conv, std::vector<std::string> users);
  // Members the server wants added or removed (member keys).
  void set_membership(const std::string& vault, const std::string& conv, std::vector<std::string> add,
                      std::vector<std::string> remove);
  void set_since(const std::string& vault, const std::string& conv, std::optional<std::string> since);
  void set_records_mode(const std::string& vault, const std::string& conv, bool records);
  // The vault's room for everyone (`default` in the lists), made once: its
  // people are `users`, or every member of the vault when none are given
  // (use_files), the vault's owners its admins. Answers its id.
  std::string add_default_room(const std::string& vault, std::vector<std::string> users = {});
  // Records per stream page (default 50).
  void set_page_size(std::size_t n);

  // Stream knobs. A raw record gets the next seq unless it has one.
  void append_raw(const std::string& vault, const std::string& conv, nlohmann::json record);
  void append_notice(const std::string& vault, const std::string& conv, nlohmann::json notice, std::string text);
  void duplicate_record(const std::string& vault, const std::string& conv, std::size_t index);
  void swap_records(const std::string& vault, const std::string& conv, std::size_t a, std::size_t b);
  void drop_record(const std::string& vault, const std::string& conv, std::size_t index);
  // Only the first n records are served (none: all).
  void hold_after(const std::string& vault, const std::string& conv, std::optional<std::size_t> n);
  // One bit of record `index`'s data flipped at byte `at`; false when there
  // is no such byte.
  bool flip_bit(const std::string& vault, const std::string& conv, std::size_t index, std::size_t at);
  // The Welcome (base64url) a device is handed, as a server may hand any.
  void set_welcome(const std::string& vault, const std::string& conv, const std::string& device_pub,
                   std::string welcome);
  // Every page answers the same records with more = true.
  void stall_stream(bool stall);
  // The time written into records and answers (none: the clock's, with its
  // fraction), as a server that keeps whole seconds gives one text to
  // everything done within a second.
  void set_time(std::optional<std::string> at);

  // Vault membership for the people list and the rooms' checks (none: any
  // session counts as a member of every vault). Call before requests.
  void use_files(const FakeVaultFiles* files);
  // Test controls under /_fake/messaging (for tests that drive the server
  // as a process):
  //   POST /_fake/messaging/{vault}/default         the vault's room for everyone: {id}
  //   POST /_fake/messaging/{vault}/{conv}/raw      a record appended as given
  //   GET  /_fake/messaging/{vault}/{conv}/records  the stream as stored
  //   POST /_fake/messaging/{vault}/{conv}/swap     {a, b}: two records change places
  //   POST /_fake/messaging/{vault}/{conv}/hold     {n}: only the first n are served (null: all)
//   POST /_fake/messaging/{vault}/{conv}/flip     {index, at}: one bit of a record's data flipped
//   POST /_fake/messaging/{vault}/{conv}/welcome  {device, data}: the Welcome a device is handed
  //   GET  /_fake/messaging/{vault}/{conv}/read     {user: upTo} of every marker
  //   POST /_fake/messaging/leak                    {on}: removed people read the whole stream
  //   POST /_fake/messaging/page-size               {n}: records per stream page
  //   GET  /_fake/messaging/key-packages            {devicePub: {stock, uploads}}
  void mount_controls(FakeServer& server);
  void leak_stream(bool leak);
  std::map<std::string, std::string> read_markers(const std::string& vault, const std::string& conv) const;

  // The level a user set for a vault (none: never set).
  std::optional<std::string> notification_level(const std::string& vault, const std::string& user) const;
  // The last push registration of a device (null: none or withdrawn).
  nlohmann::json push_registration(const std::string& device_pub) const;
  // The VAPID key answered (none: the member is left out).
  void set_vapid_key(std::optional<std::string> key);

  std::vector<nlohmann::json> records(const std::string& vault, const std::string& conv) const;
  std::uint64_t epoch(const std::string& vault, const std::string& conv) const;
  bool has_group(const std::string& vault, const std::string& conv) const;
  std::size_t key_package_stock(const std::string& device_pub) const;

 private:
  struct Conversation {
    std::vector<std::string> people;
    std::vector<std::string> add, remove;
    std::optional<std::string> since;
    bool records_mode = false;
    bool group = false;
    std::uint64_t epoch = 0;
    std::map<std::string, std::string> welcomes;  // device pub → b64 Welcome
    std::vector<std::string> claimed;              // devices whose packages went out for the next commit
    std::vector<nlohmann::json> records;
    std::map<std::string, std::string> client_ids;  // clientId → message id
    std::optional<std::size_t> hold;
    std::uint64_t next_seq = 1;
    // Made through the room and direct routes: people are "name@server".
    bool managed = false;
    std::string kind;  // "room" or "direct"
    std::string title;
    bool is_default = false;  // the vault's room for everyone
    std::string created;      // RFC 3339
    std::map<std::string, std::string> roles;  // user → "admin" or "member"
    std::set<std::string> muted;
    std::map<std::string, std::string> read;  // user → upTo
    // Removed people → seq of the commit that removed them (none: not yet).
    std::map<std::string, std::optional<std::string>> gone;
    // A hostile server's extra people in its group-state answers only.
    std::vector<std::string> listed;
    // Device pub → its key-package uploads when the server last put it
    // into the group (by creating it or by a commit's Welcome).
    std::map<std::string, std::size_t> joined;
  };
  Conversation& conv(const FakeRequest& r);
  Conversation& conv(const std::string& vault, const std::string& c);
  nlohmann::json push(Conversation& c, nlohmann::json record);

  FakeResponse group_state(const FakeRequest& r, const FakeSession& s);
  FakeResponse post_mls(const FakeRequest& r, const FakeSession& s);
  FakeResponse claim(const FakeRequest& r, const FakeSession& s);
  FakeResponse stream(const FakeRequest& r, const FakeSession& s);
  FakeResponse post_message(const FakeRequest& r, const FakeSession& s, std::string_view kind);
  void mount_rooms(FakeServer& server);
  // "{username}@{server id}" of the session's account.
  std::string user_text(const FakeSession& s) const;
  // Under m_: the caller's place in a managed conversation (unmanaged ones
  // let every session in). Stream readers may also be removed people.
  bool member(const Conversation& c, const FakeSession& s) const;
  bool may_read(const Conversation& c, const FakeSession& s) const;
  bool vault_member(const std::string& vault, const FakeSession& s) const;
  std::vector<std::string> device_keys(const std::string& user) const;
  // Under m_: one conversation as the caller (`me`, "name@server") sees it.
  nlohmann::json conversation_json(const std::string& vault, const std::string& id, const Conversation& c,
                                   const std::string& me) const;
  // Under m_: a notice record, and the `mls` event to send after unlocking.
  void notice(Conversation& c, const std::string& by, nlohmann::json notice, std::string text);
  void announce_mls(const std::string& vault, const std::string& conv, const char* pending,
                    const std::vector<std::string>& users);
  // Under m_: the time of a record or answer written now.
  std::string now_text() const;

  FakeApi& api_;
  mutable std::mutex m_;
  std::map<std::string, Conversation> convs_;  // vault + "/" + conversation
  std::map<std::string, std::vector<std::string>> stock_;  // device pub → b64 key packages
  std::map<std::string, std::string> levels_;          // vault + "/" + user → level
  std::map<std::string, nlohmann::json> push_;         // device pub → registration
  std::optional<std::string> vapid_ = "BFakeVapidKey";
  std::size_t page_size_ = 50;
  FakeEvents* events_ = nullptr;
  bool stall_ = false;
  bool leak_ = false;
  std::optional<std::string> time_;
  const FakeVaultFiles* files_ = nullptr;
  std::map<std::string, std::string> modes_;           // vault → mode
  std::map<std::string, std::size_t> uploads_;         // device pub → key-package uploads
};

}  // namespace tarnelo::testing
