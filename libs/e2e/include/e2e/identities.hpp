// Identity keys (trust on first use), verification marks and the people of
// each conversation, per account. A user counts as verified only while the
// mark says 1 and names the user's current first-seen key. A changed key
// resets the mark and writes a "safety number changed" notice into every
// conversation of that user.
#pragma once

#include "e2e/engine.hpp"

#include <contracts/ids.hpp>

#include <nlohmann/json.hpp>

namespace tarnelo::e2e {

struct VerificationMark {
  std::string user;
  std::string identityPub;
  bool verified = false;
  std::string at;
};

struct Person {
  std::string user;
  std::string identityPub;
};

E2eResult<std::optional<std::string>> stored_identity_key(E2eEngine& engine, std::string_view user);
E2eResult<std::optional<std::string>> note_identity_key(E2eEngine& engine, std::string_view user,
                                                        const std::optional<std::string>& identity);
E2eResult<bool> is_verified(E2eEngine& engine, std::string_view user);
// Conflict "this person's safety number changed: compare again" unless the
// key is the stored one.
E2eResult<VerificationMark> set_verified_mark(E2eEngine& engine, std::string_view user, std::string_view identity,
                                              bool verified);
E2eResult<std::vector<std::string>> verified_users(E2eEngine& engine);
// Answers the users whose key changed (this device's own key left out).
E2eResult<std::vector<std::string>> replace_people(E2eEngine& engine, std::string_view conversation,
                                                   const std::vector<Person>& people);
// Never fails: anything that does not check out is a refusal.
// `shown_users`: the people the conversation's list shows (a direct
// conversation: its `with`); a group this device just founded takes in only
// them and further devices of identities in it.
bool key_package_allowed(E2eEngine& engine, std::string_view conversation, ByteView key_package,
                         std::string_view expected_member, const std::optional<std::string>& user, bool allow_server,
                         const std::vector<std::string>& shown_users = {});
std::vector<std::string> people_of_message(const nlohmann::json& answer);

// A notice id that sorts after `greatest` when that lies at or after `fresh`:
// greatest plus a random step of 1 to 2^40, unless that would carry out of
// its 80 random bits (then `fresh`). Nobody can tell the id in advance.
std::string next_notice_id(const std::optional<std::string>& greatest, contracts::Ulid fresh);

}  // namespace tarnelo::e2e
