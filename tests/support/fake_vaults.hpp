// The fake server's vault side: who the user is ("/auth/me" with the vaults
// it lists), vault creation, members, invites, keeping a member vault on the
// user's own server, and the events socket.
//
//   FakeServer server;
//   FakeVaults vaults(server, "Home");
//   vaults.accept_token("t1");                       // a bearer the routes take
//   auto v = vaults.add_vault({{"name", "Notes"}, {"via", "member"}});
//   vaults.events().push(FakeEvents::frames({R"({"type":"ping"})"}));
//
// Beside a FakeApi (the standalone server), use_api makes the FakeApi's
// sessions good bearers too, /auth/me then names the session's device, and
// each created vault is handed to a hook. With a FakeVaultFiles as well
// (use_files), there is one membership model, the files' roles: /auth/me
// lists only the caller's vaults with the caller's role, "via" and
// username; a created vault is a files vault owned by its creator, holding
// the marker .tarnelo/vault.yaml and its template's files; member changes
// need the owner and change what the file routes allow; an invite made here
// is a /join/ link whose acceptance makes the member; and the events socket
// carries every journal change of the vault and the member's access news.
//
// Routes (all under /api/v1, all but the events socket answer 401 without an
// accepted bearer):
//   GET    /auth/me                       {user, device, vaults, allowUserProviders}
//   POST   /vaults                        {name, template?} → the new vault's summary
//   GET    /vaults/{v}/members            the member list
//   PUT    /vaults/{v}/members/{user}     {role}
//   DELETE /vaults/{v}/members/{user}
//   GET    /vaults/{v}/invites            the invite list
//   POST   /vaults/{v}/invites            {mode, role} → the invite
//   POST   /me/member-vaults              {ownerServer, vault}
//   GET    /events?vault=V                WebSocket: FakeEvents scripts, then the vault's
//                                         live events (401 without an accepted bearer;
//                                         403 for a non-member with use_files)
//
// Routes registered later win, so a test can still override any of them, and
// the FakeServer's fault rules apply as usual. Thread-safe.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnelo::testing {

// The events socket. Each accepted connection runs the oldest queued script;
// with none queued, the default one (by default nothing). After its script a
// connection is held open, sending the frames published for its vault (and
// its user), until the client closes or the server stops, unless the script
// was queued with then_hold false (the socket then closes).
class FakeEvents {
 public:
  using Script = std::function<void(FakeWebSocket&)>;
  // The user id a connection stands for (empty: none).
  using Identify = std::function<std::string(const FakeRequest&)>;

  explicit FakeEvents(FakeServer& server);
  ~FakeEvents();
  FakeEvents(const FakeEvents&) = delete;
  FakeEvents& operator=(const FakeEvents&) = delete;

  // Upgrade requests go through `check` first (an answer refuses them).
  void set_check(WsCheck check, Identify identify = {});
  // Sends a frame on every held connection of the vault; with `user`, only
  // on that user's.
  void publish(const std::string& vault, const std::string& text, const std::string& user = {});
  // Connections held open now.
  std::size_t live() const;
  // Closes every held connection (code 1001), as a server that ends
  // sessions or restarts does.
  void disconnect_all();

  void push(Script script, bool then_hold = true);
  void set_default(Script script, bool then_hold = true);
  // Upgrades accepted so far.
  std::size_t connections() const;
  bool wait_connections(std::size_t n, Millis timeout) const;

  // Sends the text frames in order.
  static Script frames(std::vector<std::string> texts);
  // Sends the text frames, then a close frame with 1000.
  static Script frames_then_close(std::vector<std::string> texts);

 private:
  FakeServer& server_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  struct Entry {
    Script script;
    bool then_hold = true;
  };
  std::deque<Entry> queue_;
  Entry default_;
  std::size_t connections_ = 0;
  WsCheck check_;
  Identify identify_;
  struct Subscriber {
    std::string vault;
    std::string user;
    std::deque<std::string> frames;
    bool drop = false;
  };
  std::list<Subscriber*> subscribers_;
  std::size_t active_ = 0;
  bool closing_ = false;
};

class FakeVaults {
 public:
  FakeVaults(FakeServer& server, std::string name = "Fake server");
  FakeVaults(const FakeVaults&) = delete;
  FakeVaults& operator=(const FakeVaults&) = delete;

  const std::string& server_id() const { return server_id_; }
  const std::string& user_id() const { return user_id_; }  // "ann@<server id>"
  FakeEvents& events() { return events_; }

  void accept_token(std::string token);
  // Sessions of `api` count as accepted bearers, the vaults' home becomes
  // the api's server, and `on_create` sees each vault POST /vaults made, with
  // the session that made it. Call before requests and before add_vault.
  using CreateHook = std::function<void(const nlohmann::json& summary, const FakeSession& session)>;
  void use_api(const FakeApi* api, CreateHook on_create = {});
  // The one membership model (see the top); call after use_api with the
  // same api, before requests. Takes over the files' change listener and the
  // api's accept hook.
  void use_files(FakeVaultFiles& files, FakeApi& api);

  // /auth/me: the device id (absent: no "device" member), the providers flag
  // (absent: no member), or a whole answer of its own instead.
  void set_device_id(std::optional<std::string> id);
  void set_allow_user_providers(std::optional<bool> allow);
  void set_me_answer(std::optional<FakeResponse> answer);

  // A vault the server lists: the given members over a full default summary
  // (id, name, owner, role "owner", via "owner", home, replica, detached).
  // Answers the summary stored.
  nlohmann::json add_vault(const nlohmann::json& fields = nlohmann::json::object());
  // An entry in the /auth/me list exactly as given (any JSON value).
  void add_raw_entry(nlohmann::json entry);
  void remove_vault(const std::string& id);
  std::vector<nlohmann::json> listed() const;

  // What the vault routes answer.
  void set_members(const std::string& vault, nlohmann::json members);
  nlohmann::json members(const std::string& vault) const;
  void set_invites(const std::string& vault, nlohmann::json invites);
  // The answer of the next POST …/invites (default: a made-up invite).
  void set_invite_answer(std::optional<FakeResponse> answer);
  std::vector<nlohmann::json> member_vault_requests() const;

 private:
  bool authorized(const FakeRequest& r) const;
  FakeResponse me(const FakeRequest& r);
  FakeResponse create(const FakeRequest& r);
  // With use_files: the routes on the files' membership.
  FakeResponse members_answer(const FakeSession& s, const std::string& vault) const;
  FakeResponse member_change(const FakeSession& s, const FakeRequest& r);
  FakeResponse invite_create(const FakeSession& s, const FakeRequest& r);
  std::string user_text(const std::string& user_id) const;  // "username@serverid"
  // The caller's session when the files' membership is in use.
  std::optional<FakeSession> files_session(const FakeRequest& r) const;

  FakeServer& server_;
  FakeEvents events_;
  std::string server_id_;
  std::string name_;
  std::string user_id_;
  mutable std::mutex m_;
  std::set<std::string> tokens_;
  std::optional<std::string> device_id_;
  std::optional<bool> allow_providers_;
  std::optional<FakeResponse> me_answer_;
  std::vector<nlohmann::json> listed_;
  std::map<std::string, nlohmann::json> members_;
  std::map<std::string, nlohmann::json> invites_;
  std::optional<FakeResponse> invite_answer_;
  std::vector<nlohmann::json> member_vaults_;
  const FakeApi* api_ = nullptr;
  FakeVaultFiles* files_ = nullptr;
  FakeApi* invites_api_ = nullptr;
  CreateHook on_create_;
};

}  // namespace tarnelo::testing
