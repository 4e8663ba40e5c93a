#include "agent/run_types.hpp"

namespace tarnelo::agent {

std::optional<std::string> principal_name(const Principal& principal) {
  if (auto* u = std::get_if<UserPrincipal>(&principal)) return u->name;
  return std::nullopt;
}

std::string_view run_endpoint_word(RunEndpoint::Kind kind) {
  switch (kind) {
    case RunEndpoint::Kind::Device: return "device";
    case RunEndpoint::Kind::UserServer: return "userServer";
    case RunEndpoint::Kind::OwnerModel: return "ownerModel";
  }
  return "device";
}

std::string_view exclusion_reason_word(ExclusionReason reason) {
  return reason == ExclusionReason::Locked ? "locked" : "endpointNotAllowed";
}

}  // namespace tarnelo::agent
