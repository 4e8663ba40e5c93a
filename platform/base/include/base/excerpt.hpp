// How an error text quotes an argument: its first 200 characters, and "…"
// when there was more, so a huge argument is never repeated whole.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base {

std::string argument_excerpt(std::string_view text);

}  // namespace tarnelo::base
