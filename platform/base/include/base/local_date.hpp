// Today's date as the user sees it: the process's local time zone (the one
// the operating system gives it), written "%Y-%m-%d" ("2026-03-05").
//
// When local_date_hook() holds a function, its answer is taken instead;
// tests fix the day with it. Set it before any command that reads the date
// runs, and clear it after.
#pragma once

#include <functional>
#include <string>

namespace tarnelo::base {

std::string today_local_date();
std::function<std::string()>& local_date_hook();

}  // namespace tarnelo::base
