/*
 * Recognises the main thread by its ownership of the default context or, while no loop runs, by
 * its thread id equalling the process id, and aborts other callers.
 */
#include "app/desktop/main_thread.hpp"

#include "base/log.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnelo::app::desktop {

bool on_main_thread() {
  if (g_main_context_is_owner(g_main_context_default())) return true;
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void require_main_thread(const char* call) {
  if (on_main_thread()) return;
  log::error("tarnelo_lib::desktop", "desktop call off the main thread", {{"call", call}});
  std::abort();
}

}  // namespace tarnelo::app::desktop
