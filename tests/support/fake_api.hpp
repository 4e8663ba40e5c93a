// The fake server's account side: what a real server keeps about identities,
// devices and sessions, behind the routes the app signs in with.
//
//   FakeServer server;
//   FakeApi api(server, "Home");           // registers its routes
//   api.add_account(identity_pub, "ann");   // an identity the server knows
//
// Signatures are checked for real (Ed25519 over the exact texts the app
// signs), so a test that passes shows the app signs what a server expects.
// Thread-safe; every member may be called while requests run.
#pragma once

#include "support/fake_server.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
  // The session a bearer token stands for.
  std::optional<FakeSession> session(const std::string& token) const;
  std::vector<FakeSession> sessions() const;
  // Makes every token so far unknown (as after a server restart).
  void expire_tokens();
  // Rejects the next n logins with 401 (after checking them).
  void refuse_logins(int n);
  std::size_t logins() const;

  // The session of a request's "Authorization: Bearer …", if valid.
  std::optional<FakeSession> authorize(const FakeRequest& request) const;

 private:
  FakeResponse challenge(const FakeRequest& request);
  FakeResponse login(const FakeRequest& request);
  FakeResponse rekey(const FakeRequest& request);

  mutable std::mutex m_;
  std::string server_id_;
  std::string name_;
  std::map<std::string, FakeAccount> accounts_;  // by user id
  std::map<std::string, FakeSession> sessions_;  // by token
  std::set<std::string> nonces_;
  int refuse_logins_ = 0;
  std::size_t logins_ = 0;
};

// Ed25519 check of a base64url signature by a base64url public key.
bool verify_b64(const std::string& public_b64, const std::string& message, const std::string& sig_b64);
// A fresh ULID text.
std::string new_ulid();

}  // namespace tarnelo::testing
