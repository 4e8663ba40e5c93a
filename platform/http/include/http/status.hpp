// HTTP status codes as people read them.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::platform::http {

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view reason_phrase(int status);
// "404 Not Found"; the number alone when the phrase is unknown.
std::string status_text(int status);

}  // namespace tarnelo::platform::http
