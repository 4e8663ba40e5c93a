#include "e2e/device_cert.hpp"

#include "base/time.hpp"

namespace tarnelo::e2e {

std::string cert_text(const DeviceCert& cert, std::string_view normalized_issued) {
  std::string t = "tarnelo-device-cert\n";
  t += cert.devicePub + "\n" + cert.identityPub + "\n" + cert.name + "\n";
  t += normalized_issued;
  return t;
}

std::optional<std::string> signed_cert_text(const DeviceCert& cert) {
  auto issued = base::parse_rfc3339(cert.issued);
  if (!issued) return std::nullopt;
  return cert_text(cert, base::format_rfc3339_seconds(*issued));
}

}  // namespace tarnelo::e2e
