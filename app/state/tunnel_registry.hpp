// The running in-app tunnels of a state, one per server, and the https
// forwarders the HTTP client's router reads. Only the data and its locks:
// starting, checking and stopping tunnels is app/tunnel/'s. The state makes
// the registry when it is built, so whatever holds a state can reach it
// without the tunnel layer below it.
#pragma once

#include "app/state/prefs.hpp"
#include "apptunnel/lib.hpp"
#include "apptunnel/task.hpp"
#include "runtime/guarded.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnelo::app {

struct RunningTunnel {
  TunnelRecord record;
  std::shared_ptr<apptunnel::TunnelHandle> handle;
  apptunnel::TaskHandle link_task;

  RunningTunnel() = default;
  RunningTunnel(RunningTunnel&&) = default;
  RunningTunnel& operator=(RunningTunnel&&) = default;
  // Letting go ends the link check (it holds the tunnel too), then the
  // tunnel, and waits for both: never under a lock of the registry, the
  // routes or the statuses, which the check takes.
  ~RunningTunnel() {
    link_task.join();
    handle.reset();
  }
  // Asks both to stop, without waiting.
  void request_stop() {
    link_task.abort();
    if (handle) handle->request_stop();
  }
  // Both have returned: letting go waits for nothing.
  bool ended() const { return link_task.ended() && (!handle || handle->ended()); }
  // Letting go waits for nothing on this thread: both have returned, or the
  // caller is the link check itself (stopping its own tunnel) and the driver
  // has returned.
  bool ended_for_caller() const {
    return (link_task.ended() || link_task.runs_here()) && (!handle || handle->ended());
  }
};

struct TunnelRegistry {
  platform::runtime::Guarded<std::map<std::string, RunningTunnel>> running{"tunnel registry lock"};
  platform::runtime::Guarded<std::map<std::string, std::string>> forwarders{"tunnel forwarders lock"};
  // Tunnels stopped whose threads had not ended within the stop's wait (a
  // driver inside a name lookup that does not come back): kept here until
  // they end, then joined by a later stop, or taken by the quit.
  platform::runtime::Guarded<std::vector<RunningTunnel>> stopping{"tunnels stopping lock"};
};

}  // namespace tarnelo::app
