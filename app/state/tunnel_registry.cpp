#include "app/state/tunnel_registry.hpp"

#include "app/state/app_state.hpp"

namespace tarnelo::app {

// Each call makes a new, empty registry, kept alive by its holders.
std::shared_ptr<TunnelRegistry> make_tunnel_registry() { return std::make_shared<TunnelRegistry>(); }

}  // namespace tarnelo::app
