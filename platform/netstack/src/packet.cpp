#include <cstdio>

#include "netstack/netstack.hpp"

namespace tarnelo::platform::netstack {

std::string Ipv4::text() const {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255);
  return b;
}

const char* state_name(TcpState s) {
  static const char* names[] = {"Closed",     "Listen",     "Syn-Sent",   "Syn-Received", "Established", "Fin-Wait-1",
                                "Fin-Wait-2", "Close-Wait", "Closing",    "Last-Ack",     "Time-Wait"};
  return names[static_cast<int>(s)];
}

std::uint16_t checksum(std::span<const std::uint8_t> d, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += std::uint32_t(d[i]) << 8 | d[i + 1];
  if (i < d.size()) sum += std::uint32_t(d[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t tcp_checksum(Ipv4 src, Ipv4 dst, std::span<const std::uint8_t> seg) {
  std::uint32_t sum = (src.value >> 16) + (src.value & 0xffff) + (dst.value >> 16) + (dst.value & 0xffff) + 6 +
                      static_cast<std::uint32_t>(seg.size());
  return checksum(seg, sum);
}

}  // namespace tarnelo::platform::netstack
