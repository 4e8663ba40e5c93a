// The text forms of a server's tunnel settings: keys, API URLs and ports,
// dotted-quad addresses. Pure functions.
//
//   decode_tunnel_key   standard or URL-safe base64, padded or not, white
//                       space around it allowed; exactly 32 bytes
//   url_port            "https://[::1]:8443/x" → 8443, "https://h" → 443,
//                       "http://h:" → none, "ftp://h" → none
//   parse_api_url       scheme exactly "http" or "https", then url_port
//   url_ipv4_host       "http://10.72.0.1:8787/" → 10.72.0.1; names, IPv6 and
//                       leading zeros → none
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "netstack/netstack.hpp"

namespace tarnelo::app {

using TunnelKey = std::array<std::uint8_t, 32>;

std::optional<TunnelKey> decode_tunnel_key(std::string_view text);
// Strict base64url without padding of exactly 32 bytes (the keychain form).
std::optional<TunnelKey> decode_device_key(std::string_view text);
std::optional<std::uint16_t> url_port(std::string_view url);
std::optional<std::pair<std::uint16_t, bool>> parse_api_url(std::string_view url);
std::optional<platform::netstack::Ipv4> url_ipv4_host(std::string_view url);
// Four numbers 0-255 joined by ".", no leading zeros, nothing else.
std::optional<platform::netstack::Ipv4> parse_dotted_quad(std::string_view text);
// Not 0.0.0.0, not 255.255.255.255, not 224.0.0.0/4.
bool is_unicast(platform::netstack::Ipv4 ip);

}  // namespace tarnelo::app
