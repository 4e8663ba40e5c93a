#include "app/state/services.hpp"

namespace tarnelo::app {

void AppServices::notify_new_message(AppState&, const NewMessage&) {}
bool AppServices::background_group_change(AppState&, const std::string&, const std::string&, const std::string&) {
  return false;
}
void AppServices::publish_free_busy(AppState&) {}
WindowPresence AppServices::window_state() const { return WindowPresence::Away; }
void AppServices::refresh_tray() {}
void AppServices::show_window() {}
void AppServices::hide_window() {}
void AppServices::save_page() {}

}  // namespace tarnelo::app
