// Today's date where the user is: the device's local time zone, by the
// platform's rules (TZ, else /etc/localtime, else UTC).
#pragma once

#include <string>

namespace tarnelo::contracts {

// "%Y-%m-%d"
std::string today_local_date();

}  // namespace tarnelo::contracts
