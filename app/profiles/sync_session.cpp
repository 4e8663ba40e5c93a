#include "app/profiles/sync_session.hpp"

namespace tarnelo::app {

std::shared_ptr<syncclient::DeviceTokenSource> sync_token_source(std::shared_ptr<ServerSession> session) {
  return syncclient::make_token_source(
      [session] { return session->current_token(); },
      [session](const std::string& refused) -> syncclient::SyncResult<std::optional<std::string>> {
        auto renewed = session->renew_token(refused);
        if (!renewed) return tl::unexpected(syncclient::SyncError::offline(renewed.error()));
        return *renewed;
      });
}

}  // namespace tarnelo::app
