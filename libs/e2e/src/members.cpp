/*
 * Turns group members into the JSON that MLS credentials carry and back, and checks that a
 * credential belongs to the key it came with. For a device the proof is a chain: the leaf's
 * signature key must equal the certificate's device key, and the certificate must be signed by the
 * identity key it names. check_key_package applies this to key packages, while own_signer makes
 * the matching check on this device's own private key. Nothing is stored between calls.
 */
#include "e2e/members.hpp"

#include "base/codec.hpp"

#include <sodium.h>

#include <ctime>

namespace tarnelo::e2e {

namespace mls = platform::mls;
namespace json = base::json;

namespace {

// Reading shape of a device member. The tag sits in the same object as the data, so `kind` is a
// field here although parse_member has already looked at it.
struct DeviceForm {
  std::string kind;
  DeviceCert cert;
  static constexpr std::string_view json_name = "MemberId";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &DeviceForm::kind), json::field("cert", &DeviceForm::cert)};
  }
};
struct ServerForm {
  std::string kind;
  std::string server;
  static constexpr std::string_view json_name = "MemberId";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &ServerForm::kind), json::field("server", &ServerForm::server)};
  }
};

}  // namespace

// Uses ordered_json so the fields come out in the order written here; plain json would sort them
// by name and give other bytes for the same member.
std::string member_json(const MemberId& member) {
  nlohmann::ordered_json j;
  if (const auto* d = std::get_if<DeviceMember>(&member)) {
    j["kind"] = "device";
    j["cert"] = nlohmann::ordered_json{{"devicePub", d->cert.devicePub},
                                       {"identityPub", d->cert.identityPub},
                                       {"name", d->cert.name},
                                       {"issued", d->cert.issued},
                                       {"sig", d->cert.sig}};
  } else {
    j["kind"] = "server";
    j["server"] = std::get<ServerMember>(member).server;
  }
  // With the replace handler, invalid UTF-8, say in a device name, becomes a replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works in two passes: the first parse finds the tag, then the whole text is read again as the
// form that tag selects.
E2eResult<MemberId> parse_member(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(E2eError::invalid(node.error().text()));
  json::Reader r(text);
  if (!node->is_object()) {
    r.invalid_type(*node, "internally tagged enum MemberId");
    return fail(E2eError::invalid(r.error()));
  }
  const json::Node* kind = node->find("kind");
  if (!kind) {
    r.missing_field("kind", *node);
    return fail(E2eError::invalid(r.error()));
  }
  static constexpr std::string_view kWords[] = {"device", "server"};
  // Tested before the forms are read, so the code below can take whatever is not "device" for
  // "server".
  if (!kind->is_string() || (kind->str != "device" && kind->str != "server")) {
    if (kind->is_string())
      r.unknown_variant(kind->str, kWords, 2, kind->end);
    else
      r.invalid_type(*kind, "string");
    return fail(E2eError::invalid(r.error()));
  }
  if (kind->str == "device") {
    auto d = json::read_text<DeviceForm>(text);
    if (!d) return fail(E2eError::invalid(d.error().message));
    return MemberId{DeviceMember{std::move(d->cert)}};
  }
  auto s = json::read_text<ServerForm>(text);
  if (!s) return fail(E2eError::invalid(s.error().message));
  return MemberId{ServerMember{std::move(s->server)}};
}

// A device is told apart by its public key text, so two devices of one person differ. A server
// member gives "server" whatever its server name is.
std::string member_key(const MemberId& member) {
  if (const auto* d = std::get_if<DeviceMember>(&member)) return "device:" + d->cert.devicePub;
  return "server";
}

// Trailing padding is dropped first, so padded and unpadded spellings of the same bytes both
// decode.
E2eResult<Bytes> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto b = base::base64url_decode(text);
  if (!b) return fail(E2eError::invalid("not base64url"));
  return std::move(*b);
}

// The fixed length is what lets member_from_credential hand the bytes to libsodium, which takes a
// bare pointer and reads 32 bytes from it.
E2eResult<Bytes> decode_key32(std::string_view text) {
  auto b = decode_base64url(text);
  if (b && b->size() != 32) return fail(E2eError::invalid("a key must be 32 bytes"));
  return b;
}

E2eResult<MemberId> member_from_credential(const mls::Credential& credential, ByteView signature_key) {
  if (credential.credential_type != std::uint16_t(mls::CredentialType::basic))
    return fail(E2eError::invalid("WrongCredentialType"));
  const auto& id = credential.identity;
  auto member = parse_member(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  if (!member) return member;
  // A server member carries no certificate, so the chain below does not apply to it and the key's
  // length is what is checked.
  if (std::holds_alternative<ServerMember>(*member)) {
    if (signature_key.size() != 32) return fail(E2eError::invalid("server signature key"));
    return member;
  }
  const DeviceCert& cert = std::get<DeviceMember>(*member).cert;
  auto device = decode_key32(cert.devicePub);
  if (!device) return fail(device.error());
  // Compared as decoded bytes, not text. The size test comes first because std::equal is given no
  // end for the device key and would read past its 32 bytes.
  if (signature_key.size() != 32 || !std::equal(signature_key.begin(), signature_key.end(), device->begin()))
    return fail(E2eError::invalid("the credential's device key is not the member's signature key"));
  const auto text = signed_cert_text(cert);
  if (!text) return fail(E2eError::invalid("certificate time"));
  auto identity = decode_key32(cert.identityPub);
  if (!identity) return fail(identity.error());
  // sodium_init gives 1 when the library is already set up, so only a negative value is a failure.
  // The point check turns away keys of small order or in non-canonical form before a signature is
  // tested against them.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(identity->data()) != 1)
    return fail(E2eError::invalid("identity key"));
  auto sig = decode_base64url(cert.sig);
  if (!sig) return fail(sig.error());
  // crypto_sign_verify_detached gets no signature length and reads crypto_sign_BYTES bytes, so a
  // shorter one must be stopped here.
  if (sig->size() != crypto_sign_BYTES) return fail(E2eError::invalid("certificate signature"));
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text->data()), text->size(),
                                  identity->data()) != 0)
    return fail(E2eError::invalid("certificate signature does not verify"));
  return member;
}

// Returns the package together with its member, so a caller need not read the credential a second
// time. The current time goes in as seconds since the epoch.
E2eResult<CheckedKeyPackage> check_key_package(ByteView bytes) {
  auto kp = mls::validate_key_package(bytes, std::uint64_t(std::time(nullptr)));
  if (!kp) return fail(E2eError::invalid(kp.error().message));
  if (kp->key_package.cipher_suite != 0x0001) return fail(E2eError::invalid("key package ciphersuite"));
  const auto& leaf = kp->key_package.leaf_node;
  auto member = member_from_credential(leaf.credential, leaf.signature_key);
  if (!member) return fail(member.error());
  return CheckedKeyPackage{std::move(kp->key_package), std::move(*member)};
}

E2eResult<OwnSigner> own_signer(ByteView device_private, const MemberId& own) {
  auto signer = mls::Signer::from_private(device_private);
  if (!signer) return fail(E2eError::invalid(signer.error().message));
  if (const auto* d = std::get_if<DeviceMember>(&own)) {
    auto pub = decode_base64url(d->cert.devicePub);
    if (!pub) return fail(pub.error());
    // Other members hold the leaf key against the certificate in member_from_credential, so a
    // signer with a different key would be refused there. The private parts are wiped before the
    // early return, as the caller never receives them.
    if (*pub != signer->pub) {
      sodium_memzero(signer->priv.data(), signer->priv.size());
      sodium_memzero(signer->expanded.data(), signer->expanded.size());
      return fail(E2eError::invalid("the certificate is for another device key"));
    }
  }
  return OwnSigner{std::move(*signer), kEd25519Scheme};
}

}  // namespace tarnelo::e2e
