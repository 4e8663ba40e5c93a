#include "app/tunnel/record.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/unicode.hpp"

namespace tarnelo::app {

namespace {
std::optional<TunnelKey> to_key(const std::optional<base::Bytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  TunnelKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}
}  // namespace

std::optional<TunnelKey> decode_tunnel_key(std::string_view text) {
  text = base::trim_unicode(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.find_first_of("-_") != std::string_view::npos) return to_key(base::base64url_decode(text));
  // Standard alphabet, unpadded: the '=' are gone already.
  if (text.find_first_of("=") != std::string_view::npos) return std::nullopt;
  return to_key(base::base64_decode(text));
}

std::optional<TunnelKey> decode_device_key(std::string_view text) { return to_key(base::base64url_decode(text)); }

std::optional<std::uint16_t> url_port(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep), rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    if (auto close = authority.find("]:"); close != std::string_view::npos) port_text = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_text = authority.substr(colon + 1);
  }
  if (!port_text) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
  }
  std::string_view digits = *port_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::uint16_t, bool>> parse_api_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto port = url_port(url);
  if (!port) return std::nullopt;
  return std::pair{*port, scheme == "https"};
}

std::optional<platform::netstack::Ipv4> parse_dotted_quad(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + unsigned(text[i] - '0');
    if (v > 255) return std::nullopt;
    value = value << 8 | v;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return platform::netstack::Ipv4{value};
}

std::optional<platform::netstack::Ipv4> url_ipv4_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/:"));
  if (host.size() > 15) return std::nullopt;
  return parse_dotted_quad(host);
}

bool is_unicast(platform::netstack::Ipv4 ip) {
  return ip.value != 0 && ip.value != 0xffffffffu && (ip.value >> 28) != 0xe;
}

}  // namespace tarnelo::app
