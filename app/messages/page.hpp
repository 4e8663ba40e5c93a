// One page of a conversation from the device's store. The newest page (no
// `before`) first brings the conversation's records up to date; when that
// fails for want of a connection while the server is marked unreachable,
// the page is what the device holds, with offline set. When the store cannot
// keep what the sync brought (a full disk), the page is what it held before,
// with not_kept saying why. Older pages never ask the server. Every page
// carries the group's roster as this device holds it: the people the
// conversation has, whatever the server's lists say.
#pragma once

#include "app/messages/frame.hpp"
#include "e2e/roster.hpp"
#include "e2e/store.hpp"

#include <optional>
#include <string>

namespace tarnelo::app {

struct PageRequest {
  std::string conversation;           // canonical
  std::optional<std::string> before;  // canonical; none for the newest page
  std::uint32_t limit = 50;
};

struct PageOutcome {
  e2e::MessagePage page;
  bool offline = false;
  std::string e2e = "ready";  // "ready", "waiting" or "removed"
  std::optional<std::string> not_kept;  // the store's error when the sync's records were not kept
  // Why the group the server offers was not joined ("a stranger was in the group").
  std::optional<std::string> not_joined;
  // Who is in the conversation's group as this device holds it; none
  // without a group.
  std::optional<std::vector<e2e::RosterEntry>> roster;
};

// Holds the engine from before the records sync until the page is read.
ShellResult<PageOutcome> read_page(AppState& state, const MessagesBase& base, const PageRequest& request);

}  // namespace tarnelo::app
