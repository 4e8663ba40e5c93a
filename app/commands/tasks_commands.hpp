// The tasks group: `tasks_list` gathers the task lines of pages and the
// to-dos of calendar files across vaults (local copies through the agent's
// task reader and its process-wide cache, other vaults from their servers),
// and `task_set` marks one of them done or open.
//
// tasks_list visits the vaults one after another; a local copy's failure
// ends the command, a server's failure only leaves its vault out. task_set
// writes back conditionally on the revision it read, and every conflict of
// that write is answered as conflict "this task changed".
//
// A listing reads local copies through the state's stores (or the
// task_files a test's seams give), and task_set steps into the seams'
// before_task_write between its read and its write.
//
// Threads: the command bodies block their task; the task cache's lock is the
// only lock taken, for one lookup or insertion at a time.
#pragma once

#include "app/state/app_state.hpp"
#include "vaultstore/store.hpp"

#include <functional>
#include <string_view>

namespace tarnelo::app {


}  // namespace tarnelo::app
