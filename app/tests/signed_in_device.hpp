// A device signed in to a server without going through an enrolment, for
// tests that drive the headless program against an in-process fake: the
// account in prefs.json under `data` and its session token in the file
// keychain `keys`, where the program finds them.
#pragma once

#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "app/servers/server_calls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnelo::app::testing {

// The same on a state this process already holds (its own keychain).
inline void sign_in_state(AppState& state, const std::string& url, const std::string& token) {
  ASSERT_TRUE(update_registry(state, [&](Prefs& p) {
    ServerRecord r;
    r.url = url;
    r.server_id = Ulid::generate();
    r.name = "Home";
    r.username = "ann";
    p.servers.push_back(r);
  }));
  ASSERT_TRUE(keychain_set(state.keychain, "token:" + url, token));
}

inline void sign_in_device(const std::filesystem::path& data, const std::filesystem::path& keys, const std::string& url,
                           const std::string& token) {
  ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
  auto keychain = init_keychain();
  ::unsetenv("TARNELO_KEYCHAIN");
  ASSERT_TRUE(keychain);
  auto state = load_state(data, *keychain, nullptr, true);
  ASSERT_TRUE(state);
  sign_in_state(**state, url, token);
}

}  // namespace tarnelo::app::testing
