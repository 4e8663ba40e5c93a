// The web page fetch tool. Models choose its addresses, so every address it
// is about to dial (each DNS answer, each redirect hop) must be a public
// one: loopback, private, shared, link-local, benchmarking, multicast,
// unspecified and reserved ranges of IPv4 and IPv6 (IPv4 inside mapped and
// NAT64 forms included) are refused before a connection is made.
#pragma once

#include "agent/tool.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>

struct sockaddr;

namespace tarnelo::agent {

inline constexpr std::size_t kWebFetchBodyLimit = 1'048'576;
inline constexpr int kWebFetchMaxRedirects = 5;

struct WebFetchOptions {
  std::chrono::milliseconds timeout{20'000};  // the whole exchange
  // Tests only: exact "ip:port" peers ("127.0.0.1:8080", "[::1]:8080")
  // admitted although their range is not. Nothing else sets it.
  std::set<std::string> test_peers;
};

std::shared_ptr<Tool> make_web_fetch_tool(std::shared_ptr<ToolContext> context, WebFetchOptions options = {});

// Whether an address may be dialled for a model (its port is not looked at).
bool public_peer_address(const struct sockaddr* address, std::size_t length);

}  // namespace tarnelo::agent
