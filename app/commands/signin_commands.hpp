// Registration of the sign-in group (signin_open, _write, _resize, _close,
// _code, _callback, _end).
#pragma once

namespace tarnelo::app {

void register_signin_commands();

}  // namespace tarnelo::app
