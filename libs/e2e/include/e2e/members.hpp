// Who a group member is. A member's MLS basic credential carries its MemberId
// as compact JSON: a device with its certificate, or the server.
//
//   {"kind":"device","cert":{"devicePub":…,"identityPub":…,"name":…,"issued":…,"sig":…}}
//   {"kind":"server","server":…}
//
// The certificate and its signed text are in e2e/device_cert.hpp. The member
// key names a member in the server's lists: "device:" + devicePub as written,
// or "server".
//
// All functions are pure; every failure is Invalid.
#pragma once

#include "e2e/device_cert.hpp"
#include "e2e/sealed.hpp"

#include "base/json.hpp"
#include <mls/group.hpp>

#include <optional>
#include <string>
#include <variant>

namespace tarnelo::e2e {

struct DeviceMember {
  DeviceCert cert;
  bool operator==(const DeviceMember&) const = default;
};
struct ServerMember {
  std::string server;
  bool operator==(const ServerMember&) const = default;
};
using MemberId = std::variant<DeviceMember, ServerMember>;

inline constexpr std::uint16_t kEd25519Scheme = 0x0807;

// The engine's signing key pair (scheme ed25519).
struct OwnSigner {
  platform::mls::Signer signer;
  std::uint16_t scheme = kEd25519Scheme;
};

std::string member_json(const MemberId& member);
// The JSON reader's message (with its position) on failure.
E2eResult<MemberId> parse_member(std::string_view text);
std::string member_key(const MemberId& member);

// Trailing "=" ignored; "not base64url" otherwise.
E2eResult<Bytes> decode_base64url(std::string_view text);
// Also "a key must be 32 bytes".
E2eResult<Bytes> decode_key32(std::string_view text);

E2eResult<MemberId> member_from_credential(const platform::mls::Credential& credential, ByteView signature_key);

struct CheckedKeyPackage {
  platform::mls::KeyPackage key_package;
  MemberId member;
};
E2eResult<CheckedKeyPackage> check_key_package(ByteView bytes);

// "the certificate is for another device key" when the key does not match.
E2eResult<OwnSigner> own_signer(ByteView device_private, const MemberId& own);

}  // namespace tarnelo::e2e
