#include "app/profiles/session.hpp"

namespace tarnelo::app {

ServerSession::ServerSession(Options options, std::string token) : o_(std::move(options)), token_(std::move(token)) {}

std::string ServerSession::current_token() const {
  std::lock_guard l(token_mutex_);
  return token_;
}

tl::expected<std::optional<std::string>, std::string> ServerSession::renew_token(const std::string& refused) {
  std::lock_guard renewing(renew_mutex_);
  // Another request renewed while this one waited: take its token.
  if (std::string now = current_token(); now != refused) return std::optional<std::string>(now);
  ProfileRef profile = o_.profile_of ? o_.profile_of() : ProfileRef(ProfileNone{});
  auto keys = profile_login_keys(o_.keychain, o_.server_id, profile);
  if (!keys) return std::optional<std::string>();
  std::string base = o_.base_for ? o_.base_for(o_.url) : trim_trailing_slashes(o_.url);
  auto answer = challenge_login(*o_.client, base, *keys, o_.device_name);
  if (!answer) {
    auto code = answer.error().code;
    if (code == contracts::ErrorCode::Unauthorized || code == contracts::ErrorCode::Forbidden)
      return std::optional<std::string>();
    return tl::unexpected(answer.error().message);
  }
  (void)keychain_set(o_.keychain, "token:" + trim_trailing_slashes(o_.url), answer->token);
  {
    std::lock_guard l(token_mutex_);
    token_ = answer->token;
  }
  if (o_.on_renewed) o_.on_renewed(o_.url, answer->token);
  return std::optional<std::string>(answer->token);
}

}  // namespace tarnelo::app
