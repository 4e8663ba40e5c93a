// Texts for desktop notifications that carry words a server chose (sender
// names, device names, vault names). The notification service reads the body
// as simple markup (<b>, <i>, <a href>, <img>), so such words are escaped
// before they are put into a title or body: "<b>Eve</b> & co" shows as typed
// and cannot turn into a link or an image.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::app {

// & < > " ' as character references; everything else unchanged.
std::string escape_notification_markup(std::string_view text);

}  // namespace tarnelo::app
