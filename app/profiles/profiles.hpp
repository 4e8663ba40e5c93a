// Profiles and the server accounts that belong to them.
//
// A profile is on the main phrase (numbered: its seed is derived from the
// main seed with "profile/{n}") or has a phrase of its own (its random seed is
// in the secret store under "profile-seed:{id}"). Each server account
// (ServerRecord) names the profile it belongs to.
#pragma once

#include "app/profiles/keys.hpp"

namespace tarnelo::app {

struct CreatedProfile {
  ProfileRecord record;
  std::optional<std::string> phrase;  // own-phrase profiles only
};

// "a profile name has no spaces, @ or /, and at most 64 characters"
ShellResult<std::string> check_profile_name(std::string_view name);
ShellResult<CreatedProfile> create_profile(AppState& state, std::string_view name, PhraseKind kind);
ShellResult<void> name_unnamed_profile(AppState& state, const std::string& id, const std::string& name);
struct ProfileServer {
  std::string name;
  std::string tag;  // the account's own, else the profile's
  std::string url;
  std::string username;
  static constexpr std::string_view json_name = "ProfileServer";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &ProfileServer::name), json::field("tag", &ProfileServer::tag),
                      json::field("url", &ProfileServer::url), json::field("username", &ProfileServer::username)};
  }
};
// A profile as the page sees it, with the accounts that belong to it.
struct ProfileView {
  std::string id;
  std::optional<std::uint32_t> n;
  std::string name;
  std::string tag;
  PhraseKind phrase = PhraseKind::Main;
  std::vector<ProfileServer> servers;
  static constexpr std::string_view json_name = "Profile";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &ProfileView::id),       json::field("n", &ProfileView::n),
                      json::field("name", &ProfileView::name),   json::field("tag", &ProfileView::tag),
                      json::field("phrase", &ProfileView::phrase), json::field("servers", &ProfileView::servers)};
  }
};
ProfileView profile_record_view(const std::vector<ServerRecord>& servers, const ProfileRecord& profile);
// A profile just made, with the recovery phrase when it has one of its own
// (or, for the identity's first, the identity's).
struct ProfileCreated {
  ProfileView profile;
  std::optional<std::string> phrase;
  static constexpr std::string_view json_name = "ProfileCreated";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("profile", &ProfileCreated::profile), json::field("phrase", &ProfileCreated::phrase)};
  }
};
// The view's value (base::json::write_value).
nlohmann::json profile_view(const std::vector<ServerRecord>& servers, const ProfileRecord& profile);

struct ServerIdentity {
  Ulid id;
  std::string name;
};

struct LoginAnswer {
  std::string token;
  Ulid device_id;
  nlohmann::json user;
  nlohmann::json answer;
};

// Stores the token and the account (the last entry of `servers` for its URL),
// names an unnamed profile after the account and marks the server "ok".
ShellResult<ServerRecord> save_server_login(AppState& state, const std::string& url, const ServerIdentity& identity,
                                            const LoginAnswer& login, const std::optional<std::string>& profile_id);
// The profile a new account joins; makes the first profile when none exists.
ShellResult<ProfileRecord> profile_for_login(AppState& state, const std::optional<std::string>& profile_id,
                                             const std::optional<std::string>& first_name);

}  // namespace tarnelo::app
