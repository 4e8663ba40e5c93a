#include "app/messages/page.hpp"

#include "app/mls/engines.hpp"
#include "e2e/records.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

ShellResult<PageOutcome> read_page(AppState& state, const MessagesBase& base, const PageRequest& request) {
  auto session = hold_messaging_engine(state, base.server);
  TARNELO_TRY(session);
  PageOutcome out;
  if (!request.before) {
    e2e::SyncDetail detail;
    auto status = e2e::sync_conversation_records(session->engine(), *session->server, base.vault,
                                                 request.conversation, true, &detail);
    out.not_joined = detail.not_joined;
    if (status) {
      out.e2e = *status == e2e::SyncOutcome::Ready     ? "ready"
                : *status == e2e::SyncOutcome::Waiting ? "waiting"
                                                       : "removed";
    } else if (status.error().kind == e2e::E2eKind::Transport &&
               server_status(state, base.server) == ServerStatus::Unreachable) {
      out.offline = true;
    } else if (status.error().kind == e2e::E2eKind::Storage) {
      // The store refused what the sync brought (a full disk): what it
      // already holds still reads, and the page says the rest was not kept.
      out.not_kept = status.error().display();
    } else {
      return contracts::unexpected(e2e::to_shell_error(status.error()));
    }
  }
  auto page = e2e::read_message_page(session->engine(), request.conversation, request.before, request.limit);
  if (!page) return contracts::unexpected(e2e::to_shell_error(page.error()));
  auto roster = e2e::group_roster(session->engine(), request.conversation);
  if (roster) {
    out.roster = std::move(*roster);
  } else if (roster.error().kind != e2e::E2eKind::NotMember) {
    return contracts::unexpected(e2e::to_shell_error(roster.error()));
  }
  out.page = std::move(*page);
  return out;
}

}  // namespace tarnelo::app
