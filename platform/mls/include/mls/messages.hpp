// The wire structs of RFC 9420, one declaration each. Fixed layouts use
// MLS_WIRE; structs with a selector (credential, leaf node source, node type,
// proposal type, sender type, content type, wire format) write their wire()
// in messages.cpp. Unknown selector values are refused when read, since the
// bytes behind them cannot be delimited.
#pragma once

#include <variant>

#include "mls/crypto.hpp"

namespace tarnelo::platform::mls {

inline constexpr std::uint16_t kProtocolVersion = 1;  // mls10

enum class ExtensionType : std::uint16_t {
  application_id = 1,
  ratchet_tree = 2,
  required_capabilities = 3,
  external_pub = 4,
  external_senders = 5,
};
enum class ProposalType : std::uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};
enum class CredentialType : std::uint16_t { basic = 1, x509 = 2 };
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };
enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  MLS_WIRE(extension_type, extension_data)
  bool operator==(const Extension&) const = default;
};

struct Certificate {
  Bytes cert_data;
  MLS_WIRE(cert_data)
  bool operator==(const Certificate&) const = default;
};

struct Credential {
  std::uint16_t credential_type = std::uint16_t(CredentialType::basic);
  Bytes identity;                         // basic
  std::vector<Certificate> certificates;  // x509
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  MLS_WIRE(versions, cipher_suites, extensions, proposals, credentials)
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  MLS_WIRE(not_before, not_after)
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  std::vector<Extension> extensions;
  Bytes signature;
  void wire(Writer& w) const;
  void wire(Reader& r);
  // LeafNodeTBS: group id and leaf index go in for update and commit sources.
  Bytes to_be_signed(ByteView group_id, std::uint32_t leaf_index) const;
  void sign(ByteView priv, ByteView group_id, std::uint32_t leaf_index);
  bool verify(ByteView group_id, std::uint32_t leaf_index) const;
  bool operator==(const LeafNode&) const = default;
};

struct KeyPackage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  MLS_WIRE(version, cipher_suite, init_key, leaf_node, extensions, signature)
  Bytes to_be_signed() const;
  void sign(ByteView priv);
  bool verify() const;
  Bytes ref() const;  // KeyPackageRef
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  MLS_WIRE(encryption_key, parent_hash, unmerged_leaves)
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  std::variant<LeafNode, ParentNode> value;
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const Node&) const = default;
};
using RatchetTree = std::vector<std::optional<Node>>;

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  MLS_WIRE(encryption_key, encrypted_path_secret)
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_WIRE(leaf_node, nodes)
  bool operator==(const UpdatePath&) const = default;
};

struct PreSharedKeyId {
  std::uint8_t psktype = 1;  // external 1, resumption 2
  Bytes psk_id;              // external
  std::uint8_t usage = 0;    // resumption
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const PreSharedKeyId&) const = default;
};

struct ReInit {
  Bytes group_id;
  std::uint16_t version = 0;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
  MLS_WIRE(group_id, version, cipher_suite, extensions)
  bool operator==(const ReInit&) const = default;
};

struct Add {
  KeyPackage key_package;
  MLS_WIRE(key_package)
  bool operator==(const Add&) const = default;
};
struct Update {
  LeafNode leaf_node;
  MLS_WIRE(leaf_node)
  bool operator==(const Update&) const = default;
};
struct Remove {
  std::uint32_t removed = 0;
  MLS_WIRE(removed)
  bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
  PreSharedKeyId psk;
  MLS_WIRE(psk)
  bool operator==(const PreSharedKey&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  MLS_WIRE(kem_output)
  bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
  std::vector<Extension> extensions;
  MLS_WIRE(extensions)
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  ProposalType type() const { return ProposalType(value.index() + 1); }
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // inline proposal (1) or ProposalRef (2)
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  MLS_WIRE(proposals, path)
  bool operator==(const Commit&) const = default;
};

struct GroupContext {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  MLS_WIRE(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  MLS_WIRE(group_context, extensions, confirmation_tag, signer, signature)
  Bytes to_be_signed() const;
  bool operator==(const GroupInfo&) const = default;
};

struct PathSecret {
  Bytes path_secret;
  MLS_WIRE(path_secret)
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  MLS_WIRE(joiner_secret, path_secret, psks)
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  MLS_WIRE(new_member, encrypted_group_secrets)
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_WIRE(cipher_suite, secrets, encrypted_group_info)
  bool operator==(const Welcome&) const = default;
};

struct Sender {
  SenderType sender_type = SenderType::member;
  std::uint32_t index = 0;  // leaf_index (member) or sender_index (external)
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal, commit
  ContentType content_type() const { return ContentType(content.index() + 1); }
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const FramedContent&) const = default;
};

// FramedContentAuthData: its layout depends on the content type.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  void write(Writer& w, ContentType type) const;
  void read(Reader& r, ContentType type);
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const PrivateMessage&) const = default;
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersion;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const { return WireFormat(body.index() + 1); }
  void wire(Writer& w) const;
  void wire(Reader& r);
  bool operator==(const MlsMessage&) const = default;
};

// Decodes one MLSMessage (the whole input); the version must be MLS 1.0.
MlsMessage decode_message(ByteView data);

const Extension* find_extension(const std::vector<Extension>& exts, ExtensionType type);

}  // namespace tarnelo::platform::mls
