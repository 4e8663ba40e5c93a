/*
 * Renders a sync error as one line of text, with a prefix that tells its kind and then the detail
 * it carries. The visitor has an overload for each kind, so a new kind does not compile until it
 * has a text.
 */
#include "syncclient/state_error.hpp"

namespace tarnelo::syncclient {

std::string sync_error_text(const SyncError& error) {
  struct Text {
    std::string operator()(const SyncError::LocalStore& e) const { return "local store: " + contracts::store_error_text(e.error); }
    std::string operator()(const SyncError::LocalState& e) const { return "local state: " + e.text; }
    std::string operator()(const SyncError::Offline& e) const { return "offline: " + e.text; }
    std::string operator()(const SyncError::Server& e) const {
      // The code is optional, and a fixed phrase fills its place so that the line keeps its shape.
      // Status 409 with no code and the message "busy" gives "server answered 409 (no error code):
      // busy".
      std::string code = e.code ? std::string(contracts::error_code_word(*e.code)) : "(no error code)";
      return "server answered " + std::to_string(e.status) + " " + code + ": " + e.message;
    }
    std::string operator()(const SyncError::Unauthorized& e) const { return "unauthorized: " + e.text; }
    std::string operator()(const SyncError::InvalidPath& e) const { return "invalid path: " + contracts::path_error_text(e.error); }
    std::string operator()(const SyncError::Io& e) const { return "io: " + e.error.text; }
    std::string operator()(const SyncError::Wiped&) const { return "wiped"; }
    std::string operator()(const SyncError::FolderMissing& e) const { return "folder missing: " + e.reason; }
    std::string operator()(const SyncError::Refused& e) const { return "refused: " + e.text; }
  };
  return std::visit(Text{}, error.kind);
}

}  // namespace tarnelo::syncclient
