/*
 * Builds the escaped copy in one pass over the input, so the ampersand of an inserted reference is
 * not itself escaped again.
 */
#include "app/vaults/notify_text.hpp"

namespace tarnelo::app {

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tarnelo::app
