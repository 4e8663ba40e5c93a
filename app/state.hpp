// The application's single managed state. Built once at start (desktop set-up
// or headless run) and shared by every command body and background task.
#pragma once

#include "contracts/events.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarnelo::app {

struct AppState {
  std::filesystem::path data_dir;
  // Delivers one event to the UI (or, headless, prints it as a line).
  contracts::EventSink event_sink;
  // The page has called app_info (always set in a headless run).
  std::atomic<bool> ui_ready{false};
  std::atomic<bool> quitting{false};

  void emit(const nlohmann::json& event) const {
    if (event_sink) event_sink(event);
  }
};

}  // namespace tarnelo::app
