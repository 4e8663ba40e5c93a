// The fake server's account side: what a real server keeps about identities,
// devices and sessions, behind the routes the app signs in with.
//
//   FakeServer server;
//   FakeApi api(server, "Home");           // registers its routes
//   api.add_account(identity_pub, "ann");   // an identity the server knows
//   api.add_enroll_token("T");              // http://…/enroll/T creates an account
//   api.add_invite("I", {{"vaultName", "Notes"}});
//
// Routes (under /api/v1; "session" routes answer 401 without a valid bearer):
//   GET    /server                        {id, name}
//   POST   /auth/challenge                {devicePub} → {nonce}
//   POST   /auth/login                    signed nonce + certificate → {token, deviceId, user}
//   POST   /auth/rekey                    session; moves the account to a new identity key
//   POST   /auth/logout                   session; ends it → {}
//   GET    /auth/me                       session; {user, device, vaults, allowUserProviders?}
//                                         (a FakeVaults built later replaces this route)
//   POST   /enroll/{token}                certificate + username → a new account and its session
//   GET    /invites/{token}               the invite's description
//   POST   /invites/{token}/accept        certificate (+ username) → session; an unknown
//                                         identity gets an account (it then needs a username)
//   GET    /devices                       session; the user's devices
//   DELETE /devices/{device}              session; revokes one (its sessions end, and its
//                                         key's logins are refused with 403 from then on)
//   POST   /devices/{device}/dav-token    session; {davUrl, username, token}
//
// Tokens in paths are the decoded path segment, so "a%2Fb" names token "a/b".
// Signatures are checked for real (Ed25519 over the exact texts the app
// signs), so a test that passes shows the app signs what a server expects.
// Thread-safe; every member may be called while requests run.
#pragma once

#include "support/fake_server.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnelo::testing {

struct FakeAccount {
  std::string user_id;       // a ULID text
  std::string username;
  std::string identity_pub;  // base64url
  std::optional<std::string> tag;
};

struct FakeSession {
  std::string token;
  std::string user_id;
  std::string device_id;
  std::string device_pub;
  std::string device_name;
};

struct FakeDevice {
  std::string id;
  std::string user_id;
  std::string device_pub;
  std::string name;
  std::string created_at;  // RFC 3339
  std::string last_seen;
};

struct FakeInvite {
  std::string token;
  nlohmann::json details;  // what GET /invites/{token} answers
  std::vector<std::string> accepted_by;  // user ids
};

struct FakeDavPassword {
  std::string device_id;
  std::string username;
  std::string password;
};

class FakeApi {
 public:
  FakeApi(FakeServer& server, std::string name = "Fake server");
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  const std::string& server_id() const { return server_id_; }
  const std::string& name() const { return name_; }

  // Registers an identity the server knows; answers the new user id.
  std::string add_account(const std::string& identity_pub, const std::string& username,
                          std::optional<std::string> tag = std::nullopt);
  std::optional<FakeAccount> account_by_identity(const std::string& identity_pub) const;
  std::optional<FakeAccount> account_by_name(const std::string& username) const;
  std::optional<FakeAccount> account(const std::string& user_id) const;
  // The session a bearer token stands for.
  std::optional<FakeSession> session(const std::string& token) const;
  std::vector<FakeSession> sessions() const;
  // Makes every token so far unknown (as after a server restart).
  void expire_tokens();
  // Rejects the next n logins with 401 (after checking them).
  void refuse_logins(int n);
  // Logins that opened a session.
  std::size_t logins() const;

  // The session of a request's "Authorization: Bearer …", if valid.
  std::optional<FakeSession> authorize(const FakeRequest& request) const;

  // --- Sessions without a challenge login (file API tests, benchmarks) ---
  // A signed-in device of the account named `username` (made, without an
  // identity key, when the name is new); answers the session's token.
  std::string mint_session(const std::string& username, const std::string& device_name = "test device");
  // A signed-in device with its own device key, of the account with this
  // identity key (made under `username` when new); answers the token.
  std::string mint_device_session(const std::string& username, const std::string& identity_pub,
                                  const std::string& device_pub, const std::string& device_name = "test device");
  // Forgets one token: requests carrying it get 401 from now on.
  void revoke_token(const std::string& token);

  // An enrolment token, good for one enrolment.
  void add_enroll_token(std::string token);
  bool enroll_token_open(const std::string& token) const;
  std::size_t enrolments() const;
  // An invite link's token; its description, as GET /invites/{token} answers
  // it (the fake adds "token" when absent). Good for any number of accepts.
  void add_invite(std::string token, nlohmann::json details = nlohmann::json::object());
  std::optional<FakeInvite> invite(const std::string& token) const;
  // Called after each accepted invite, outside the FakeApi's lock, with the
  // account that accepted it (the vault side grants the membership).
  using AcceptHook = std::function<void(const FakeInvite& invite, const FakeAccount& account)>;
  void set_accept_hook(AcceptHook hook);

  std::vector<FakeDevice> devices() const;
  std::vector<FakeDavPassword> dav_passwords() const;
  std::size_t logouts() const;
  // /auth/me: the providers flag (absent: no member) and a user's vaults.
  void set_allow_user_providers(std::optional<bool> allow);
  void set_vaults(const std::string& username, nlohmann::json vaults);

 private:
  FakeResponse challenge(const FakeRequest& request);
  FakeResponse login(const FakeRequest& request);
  FakeResponse rekey(const FakeRequest& request);
  FakeResponse logout(const FakeRequest& request);
  FakeResponse me(const FakeRequest& request);
  FakeResponse enroll(const FakeRequest& request);
  FakeResponse invite_info(const FakeRequest& request);
  FakeResponse accept(const FakeRequest& request);
  FakeResponse list_devices(const FakeRequest& request);
  FakeResponse revoke_device(const FakeRequest& request);
  FakeResponse dav_token(const FakeRequest& request);
  // Under m_: a session (and the device behind it) for the account.
  FakeResponse open_session(const FakeAccount& account, const std::string& device_pub, const std::string& device_name);

  FakeServer& server_;
  mutable std::mutex m_;
  std::string server_id_;
  std::string name_;
  std::map<std::string, FakeAccount> accounts_;  // by user id
  std::map<std::string, FakeSession> sessions_;  // by token
  std::set<std::string> nonces_;
  int refuse_logins_ = 0;
  std::size_t logins_ = 0;
  std::set<std::string> enroll_tokens_;
  std::size_t enrolments_ = 0;
  std::map<std::string, FakeInvite> invites_;
  std::map<std::string, FakeDevice> devices_;  // by device key
  std::set<std::string> revoked_;              // device keys
  AcceptHook accept_hook_;
  std::vector<FakeDavPassword> dav_passwords_;
  std::size_t logouts_ = 0;
  std::optional<bool> allow_providers_;
  std::map<std::string, nlohmann::json> vaults_;  // by username
};

// Ed25519 check of a base64url signature by a base64url public key.
bool verify_b64(const std::string& public_b64, const std::string& message, const std::string& sig_b64);
// A fresh ULID text.
std::string new_ulid();

}  // namespace tarnelo::testing
