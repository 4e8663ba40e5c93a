// A device certificate: the identity key of a person's profile vouching for
// one device's key. The application signs it (logins, enrolments, device
// links and its own engine); the engine carries it in a member's credential.
//
// `sig` is the identity key's Ed25519 signature over five lines joined by
// '\n' (no final one): "tarnelo-device-cert", devicePub, identityPub, name,
// and `issued` in UTC to whole seconds with "Z" (the fraction dropped, not
// rounded). `issued` is kept as the text it was written as, so a certificate
// read from another member is written back byte for byte.
#pragma once

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tarnelo::e2e {

struct DeviceCert {
  std::string devicePub;
  std::string identityPub;
  std::string name;
  std::string issued;
  std::string sig;
  bool operator==(const DeviceCert&) const = default;
  static constexpr std::string_view json_name = "DeviceCert";
  static constexpr auto json_fields() {
    namespace j = base::json;
    return std::tuple{j::field("devicePub", &DeviceCert::devicePub), j::field("identityPub", &DeviceCert::identityPub),
                      j::field("name", &DeviceCert::name), j::field("issued", &DeviceCert::issued),
                      j::field("sig", &DeviceCert::sig)};
  }
};

// The signed text, with `issued` already normalized.
std::string cert_text(const DeviceCert& cert, std::string_view normalized_issued);
// The signed text of the certificate as it stands; nothing when `issued` is
// not an RFC 3339 time.
std::optional<std::string> signed_cert_text(const DeviceCert& cert);

}  // namespace tarnelo::e2e
