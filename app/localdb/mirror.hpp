// What the chat mirror remembers of one conversation, kept in five columns
// of its row. The counters are positions in the stored orders: messages by
// id (messages.hpp), uploads as list_uploads answers them (uploads.hpp).
// Every write replaces all five at once.
#pragma once

#include "app/localdb/local_db.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnelo::app {

struct MirrorState {
  bool mirror = false;
  std::optional<std::string> mirror_server;
  std::optional<std::string> server_conversation;
  std::int64_t mirrored_messages = 0;
  std::int64_t mirrored_uploads = 0;
  friend bool operator==(const MirrorState&, const MirrorState&) = default;
};

// not_found "no conversation <id>"
ShellResult<MirrorState> get_mirror_state(const LocalDb& db, std::string conversation);
// An id without a row changes nothing and succeeds.
ShellResult<void> set_mirror_state(const LocalDb& db, std::string conversation, MirrorState state);

}  // namespace tarnelo::app
