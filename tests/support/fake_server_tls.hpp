// A throw-away self-signed certificate for the fake server's TLS mode.
#pragma once

#include <string>

namespace tarnelo::testing {

struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// P-256 key; subject CN=127.0.0.1 with alternative names IP 127.0.0.1 and DNS
// localhost; valid from an hour ago for two days. Throws std::runtime_error
// when OpenSSL fails.
SelfSignedCertificate make_self_signed_certificate();

}  // namespace tarnelo::testing
