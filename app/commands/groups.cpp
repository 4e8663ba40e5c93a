/*
 * Gathers the registration functions of the separate command groups behind one call, so that a
 * caller needs none of their headers.
 */
#include "app/commands/groups.hpp"

#include "app/commands/chat_commands.hpp"
#include "app/commands/admin_commands.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/calendar_commands.hpp"
#include "app/commands/capture_commands.hpp"
#include "app/commands/capture_source.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/commands/messages_commands.hpp"
#include "app/commands/notify_commands.hpp"
#include "app/commands/search_commands.hpp"
#include "app/commands/server_commands.hpp"
#include "app/commands/signin_commands.hpp"
#include "app/commands/tasks_commands.hpp"
#include "app/commands/updates_commands.hpp"
#include "app/files/commands.hpp"
#include "app/providers/commands.hpp"
#include "app/sync/commands.hpp"
#include "app/vaults/commands.hpp"

namespace tarnelo::app {

// Each group is named here by hand: a new one needs its header above and its call below, or this
// function leaves its commands unregistered. The calls run one after another in the order written,
// take no arguments and hand nothing to each other here. An exception from one would leave the
// groups after it unregistered.
void register_group_commands() {
  register_app_commands();
  register_setup_commands();
  register_identity_commands();
  register_profile_commands();
  register_server_commands();
  register_search_commands();
  register_vault_commands();
  register_sync_commands();
  register_fs_commands();
  register_spaces_commands();
  register_calendar_commands();
  register_provider_commands();
  register_chat_mirror_commands();
  register_chat_commands();
  register_notify_commands();
  register_tasks_commands();
  register_admin_commands();
  register_capture_commands();
  register_signin_commands();
  register_messages_commands();
  register_capture_source_commands();
  register_updates_commands();
}

}  // namespace tarnelo::app
