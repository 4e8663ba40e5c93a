#include "apptunnel/lib.hpp"

#include <bit>

namespace tarnelo::apptunnel {

std::string TunnelStartError::text() const {
  if (auto* t = std::get_if<std::string>(&error)) return *t;
  return "tunnel io error: " + std::get<std::error_code>(error).message();
}

TunnelHandle::TunnelHandle(std::shared_ptr<NetStack> stack, std::shared_ptr<StatusChannel> status,
                           std::shared_ptr<CommandChannel> commands, TaskHandle driver,
                           platform::netstack::Ipv4 server_tunnel_ip)
    : stack_(std::move(stack)),
      status_(std::move(status)),
      commands_(std::move(commands)),
      driver_(std::move(driver)),
      server_tunnel_ip_(server_tunnel_ip) {}

TunnelHandle::~TunnelHandle() {
  driver_.abort();
  if (commands_) commands_->close();
  driver_.join();
  stack_.reset();
  status_.reset();
  commands_.reset();
}

std::uint8_t tunnel_prefix_length(platform::netstack::Ipv4 device, platform::netstack::Ipv4 server) {
  std::uint32_t diff = device.value ^ server.value;
  int common = diff == 0 ? 32 : std::countl_zero(diff);
  return static_cast<std::uint8_t>(std::min(common, 16));
}

tl::expected<std::shared_ptr<TunnelHandle>, TunnelStartError> start_tunnel(TunnelConfig config) {
  if (!config.endpoint && !config.rendezvous)
    return tl::unexpected(TunnelStartError{std::string("the tunnel needs an endpoint or a rendezvous")});
  std::optional<rendezvous::HostPort> rv;
  if (config.rendezvous) {
    auto parsed = rendezvous::rendezvous_addr_from_url(*config.rendezvous);
    if (!parsed)
      return tl::unexpected(TunnelStartError{"rendezvous URL " + *config.rendezvous +
                                             " is not udp://host:port, host:port or host"});
    rv = *parsed;
  }
  auto transport = UdpTransport::bind(SocketAddr::v4(0, 0));
  if (!transport) return tl::unexpected(TunnelStartError{transport.error()});

  auto created = create_net_stack(config.device_address, tunnel_prefix_length(config.device_address,
                                                                              config.server_tunnel_ip));
  auto status = std::make_shared<StatusChannel>(TunnelStatus{});
  auto commands = std::make_shared<CommandChannel>(std::numeric_limits<std::size_t>::max());

  DriverConfig dc;
  dc.secret_key = config.secret_key;
  dc.server_key = config.server_key;
  dc.server_tunnel_ip = config.server_tunnel_ip;
  dc.transport = *transport;
  dc.inbound = created.stack;
  dc.endpoint_text = config.endpoint;
  dc.rendezvous_host = rv;
  dc.status = status;
  dc.backoff_base = config.backoff_base;
  dc.resolver = std::move(config.resolver);
  platform::wireguard::wipe(config.secret_key);
  auto driver = std::make_shared<TunnelDriver>(std::move(dc), std::chrono::steady_clock::now());
  auto packets = std::make_shared<PacketReceiver>(std::move(created.packets));
  auto task = spawn_task([driver, packets, commands](std::stop_token st) mutable {
    driver->run(std::move(*packets), commands, st);
    packets.reset();
    driver.reset();
  });
  return std::make_shared<TunnelHandle>(created.stack, status, commands, std::move(task), config.server_tunnel_ip);
}

TunnelStatus status_snapshot(const TunnelHandle& handle) { return handle.status()->get(); }

}  // namespace tarnelo::apptunnel
