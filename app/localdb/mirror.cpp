#include "app/localdb/mirror.hpp"

#include "app/localdb/rows.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace sqlite = platform::sqlite;
using contracts::unexpected;

ShellResult<MirrorState> get_mirror_state(const LocalDb& db, std::string conversation) {
  return with_local_db<MirrorState>(db, [&](sqlite::Database& c) -> ShellResult<MirrorState> {
    auto st = prepare_local(c, "SELECT mirror, mirror_server, server_conversation, mirrored_messages, mirrored_uploads "
                               "FROM conversations WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, conversation);
    auto row = st->step();
    if (!row) return unexpected(to_shell_error(row.error()));
    if (!*row) return unexpected(contracts::not_found_error("no conversation " + conversation));
    auto mirror = column_int(*st, 0);
    TARNELO_TRY(mirror);
    auto server = column_text_or_null(*st, 1);
    TARNELO_TRY(server);
    auto copy = column_text_or_null(*st, 2);
    TARNELO_TRY(copy);
    auto messages = column_int(*st, 3);
    TARNELO_TRY(messages);
    auto uploads = column_int(*st, 4);
    TARNELO_TRY(uploads);
    return MirrorState{*mirror != 0, std::move(*server), std::move(*copy), *messages, *uploads};
  });
}

ShellResult<void> set_mirror_state(const LocalDb& db, std::string conversation, MirrorState state) {
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    auto st = prepare_local(c, "UPDATE conversations SET mirror = ?2, mirror_server = ?3, server_conversation = ?4, "
                               "mirrored_messages = ?5, mirrored_uploads = ?6 WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, conversation).bind(2, state.mirror).bind(3, state.mirror_server).bind(4, state.server_conversation);
    st->bind(5, state.mirrored_messages).bind(6, state.mirrored_uploads);
    return run_local(*st);
  });
}

}  // namespace tarnelo::app
