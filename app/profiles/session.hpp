// The session of one account as a vault copy's sync engine holds it: the
// current token, and a fresh challenge login when the server refuses it.
//
// Renewals are serialised: when several requests meet a 401 at once, one logs
// in and the others take the token it got.
#pragma once

#include "app/profiles/login.hpp"

#include <functional>
#include <mutex>

namespace tarnelo::app {

class ServerSession {
 public:
  struct Options {
    std::string url;
    Ulid server_id;
    std::string device_name;
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<platform::http::Client> client;
    std::function<std::string(const std::string&)> base_for;  // the API base of the URL
    std::function<ProfileRef()> profile_of;                    // the account's profile now
    std::function<void(const std::string& url, const std::string& token)> on_renewed;
  };
  ServerSession(Options options, std::string token);

  std::string current_token() const;

  // A new token; nullopt when the server refuses the keys (or there are
  // none); an error text when the server cannot be asked (offline).
  // `refused` is the token the caller's request was refused with.
  tl::expected<std::optional<std::string>, std::string> renew_token(const std::string& refused);

 private:
  Options o_;
  mutable std::mutex token_mutex_;
  std::string token_;
  std::mutex renew_mutex_;
};

}  // namespace tarnelo::app
