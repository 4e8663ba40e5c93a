// The identity document of a device link: what the first device hands over
// sealed as "sealedIdentity".
//
//   {"v":2,"main":"<43 chars>","profiles":[{"id","n","name","tag","phrase","seed"}…],
//    "servers":[{"url","username","profile"}…]}
//
// Written compact in this declared order, absent members ("main", "n",
// "seed", "profile") left out whole. "servers" is the first device's account
// list, sealed with the identity so that the server relaying the link cannot
// add a server of its own: the new device signs in only where it names. A
// document without it comes from an older first device. A plaintext of exactly 32 bytes is the older form:
// the raw main seed, no profiles. The reader is the strict record reader:
// members in any order, unknown ones skipped, a repeated one refused, the
// array form [v, main, profiles] accepted, "phrase" also as {"main":null}.
#pragma once

#include "app/state/prefs.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

struct LinkProfile {
  std::string id;
  std::optional<std::uint32_t> n;
  std::string name;
  std::string tag;
  PhraseKind phrase = PhraseKind::Main;
  std::optional<std::string> seed;  // "profile-seed:{id}" as stored (own only)
  static constexpr std::string_view json_name = "LinkProfile";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("id", &LinkProfile::id), base::json::field("n", &LinkProfile::n),
                      base::json::field("name", &LinkProfile::name), base::json::field("tag", &LinkProfile::tag),
                      base::json::field("phrase", &LinkProfile::phrase),
                      base::json::field("seed", &LinkProfile::seed)};
  }
  ~LinkProfile();
  LinkProfile() = default;
  LinkProfile(const LinkProfile&) = default;
  LinkProfile(LinkProfile&&) = default;
  LinkProfile& operator=(const LinkProfile&) = default;
  LinkProfile& operator=(LinkProfile&&) = default;
};

// One account of the first device, as its settings hold it.
struct LinkServer {
  std::string url;
  std::string username;
  std::optional<std::string> profile;  // the id of the profile owning the account
  static constexpr std::string_view json_name = "LinkServer";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("url", &LinkServer::url),
                      base::json::field("username", &LinkServer::username),
                      base::json::field("profile", &LinkServer::profile)};
  }
};

struct LinkSeeds {
  std::uint32_t v = 2;
  std::optional<std::string> main;  // base64url main seed
  std::vector<LinkProfile> profiles;
  std::optional<std::vector<LinkServer>> servers;  // absent from an older first device
  static constexpr std::string_view json_name = "LinkSeeds";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("v", &LinkSeeds::v), base::json::field("main", &LinkSeeds::main),
                      base::json::field("profiles", &LinkSeeds::profiles),
                      base::json::field("servers", &LinkSeeds::servers)};
  }
  ~LinkSeeds();
  LinkSeeds() = default;
  LinkSeeds(const LinkSeeds&) = default;
  LinkSeeds(LinkSeeds&&) = default;
  LinkSeeds& operator=(const LinkSeeds&) = default;
  LinkSeeds& operator=(LinkSeeds&&) = default;
};

// The compact text in declared order; the caller seals it and zeroes it.
std::string write_link_seeds(const LinkSeeds& seeds);
// nullopt for any refusal: the caller reports one message of its own.
std::optional<LinkSeeds> read_link_seeds(std::string_view text);
std::optional<std::vector<LinkProfile>> read_link_profiles(std::string_view profiles_json);

// Overwrites a text's bytes with zeros (seeds held as text).
void wipe_text(std::string& text);

}  // namespace tarnelo::app
