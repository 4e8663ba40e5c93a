#include "agent/tools/web_fetch.hpp"

#include "agent/scopes.hpp"
#include "agent/tools/tools.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"
#include <http/peer_guard.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tarnelo::agent {

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

bool public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t network;
    int bits;
  };
  static constexpr Net kRefused[] = {
      {0x00000000, 8},   // this network, 0.0.0.0
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local (cloud metadata)
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const auto& n : kRefused)
    if (in_v4(a, n.network, n.bits)) return false;
  return true;
}

std::uint32_t v4_tail(const std::uint8_t* b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

bool public_v6(const std::uint8_t* b) {
  static constexpr std::uint8_t kZero[12] = {};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // ::, ::1 and the old IPv4-compatible form, mapped and NAT64 addresses: the IPv4 inside decides.
  if (std::memcmp(b, kZero, 12) == 0) return v4_tail(b) > 1 && public_v4(v4_tail(b));
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return public_v4(v4_tail(b));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return false;
  if ((b[0] & 0xFE) == 0xFC) return false;                     // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;     // site-local fec0::/10
  if (b[0] == 0xFF) return false;                              // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x02 && b[4] == 0 && b[5] == 0)
    return false;                                              // benchmarking 2001:2::/48
  if (b[0] == 0x01 && b[1] == 0x00 && std::memcmp(b + 2, kZero, 6) == 0) return false;  // discard 100::/64
  return true;
}

// "ip:port" as the test allowance names peers.
std::string peer_text(const struct sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

class WebFetchTool final : public ContextTool {
 public:
  WebFetchTool(std::shared_ptr<ToolContext> context, WebFetchOptions options)
      : ContextTool(std::move(context)), options_(std::move(options)) {}
  std::string_view name() const override { return "web_fetch"; }
  std::string_view description() const override {
    return "Fetches an http or https URL and returns the response body as text (up to 1 MB).";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"}, {"properties", {{"url", {{"type", "string"}}}}}, {"required", {"url"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes& run) override {
    if (!run.allow_web) return tl::unexpected(ToolError::denied("network"));
    auto url = text_argument(arguments, "url");
    TARNELO_TRY(url);
    if (!url->starts_with("http://") && !url->starts_with("https://"))
      return tl::unexpected(ToolError::invalid("url must be http or https"));
    if (!ctx().http) return tl::unexpected(ToolError::denied("network"));

    namespace http = platform::http;
    http::Request request;
    request.url = *url;
    request.total_timeout = options_.timeout;
    request.max_redirects = kWebFetchMaxRedirects;
    std::string body;
    bool head_seen = false, enough = false;
    int status = 0;
    http::PeerGuard guard([this](const struct sockaddr* address, std::size_t length) {
      if (public_peer_address(address, length)) return true;
      return !options_.test_peers.empty() && options_.test_peers.contains(peer_text(address));
    });
    auto answer = ctx().http->send_streaming(
        request,
        [&](int s, const http::Headers&) {
          status = s;
          head_seen = true;
          return true;
        },
        [&](std::span<const std::uint8_t> data) {
          // One byte past the limit is enough to know the body was cut.
          const std::size_t room = kWebFetchBodyLimit + 1 - body.size();
          body.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
          enough = body.size() > kWebFetchBodyLimit;
          return !enough;
        });
    if (!answer && !enough) {
      if (guard.refused()) return tl::unexpected(ToolError::failed("fetch failed: address not allowed"));
      if (head_seen) return tl::unexpected(ToolError::failed("read failed"));
      return tl::unexpected(ToolError::failed(std::string("fetch failed: ") +
                                              (answer.error().kind == http::ErrorKind::Timeout ? "timeout" : "connection")));
    }
    if (answer) status = answer->status;
    const bool truncated = body.size() > kWebFetchBodyLimit;
    if (truncated) body.resize(kWebFetchBodyLimit);
    return nlohmann::json{{"status", status}, {"truncated", truncated}, {"body", base::utf8_lossy(body)}}.dump();
  }

 private:
  WebFetchOptions options_;
};

}  // namespace

bool public_peer_address(const struct sockaddr* address, std::size_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return public_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return public_v6(in6->sin6_addr.s6_addr);
  }
  return false;
}

std::shared_ptr<Tool> make_web_fetch_tool(std::shared_ptr<ToolContext> context, WebFetchOptions options) {
  return std::make_shared<WebFetchTool>(std::move(context), std::move(options));
}

}  // namespace tarnelo::agent
