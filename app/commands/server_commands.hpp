// The server group: the device's server accounts (list, login, enrolment,
// invite preview, removal), the server's devices and DAV passwords, and the
// in-app tunnel status of each account.
#pragma once

namespace tarnelo::app {

void register_server_commands();

}  // namespace tarnelo::app
