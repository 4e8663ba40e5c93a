/*
 * Words an errno as "context: reason (os error N)" and keeps the number beside the text for
 * callers to test.
 */
#include "base/io_error.hpp"

#include <cstring>

namespace tarnelo::base {

IoError io_error_from_errno(int errnum, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text += ": ";
  }
  text += std::strerror(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  return IoError{std::move(text), errnum};
}

}  // namespace tarnelo::base
