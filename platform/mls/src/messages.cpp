#include "mls/messages.hpp"

namespace tarnelo::platform::mls {

void Credential::wire(Writer& w) const {
  w.u16(credential_type);
  if (credential_type == std::uint16_t(CredentialType::basic)) w.put(identity);
  else w.put(certificates);
}

void Credential::wire(Reader& r) {
  credential_type = r.u16();
  if (credential_type == std::uint16_t(CredentialType::basic)) r.get(identity);
  else if (credential_type == std::uint16_t(CredentialType::x509)) r.get(certificates);
  else r.bad("unknown credential type");
}

void LeafNode::wire(Writer& w) const {
  w(encryption_key, signature_key, credential, capabilities);
  w.u8(std::uint8_t(source));
  if (source == LeafNodeSource::key_package) w.put(lifetime);
  else if (source == LeafNodeSource::commit) w.put(parent_hash);
  w(extensions, signature);
}

void LeafNode::wire(Reader& r) {
  r(encryption_key, signature_key, credential, capabilities);
  auto s = r.u8();
  if (s < 1 || s > 3) r.bad("unknown leaf node source");
  source = LeafNodeSource(s);
  if (source == LeafNodeSource::key_package) r.get(lifetime);
  else if (source == LeafNodeSource::commit) r.get(parent_hash);
  r(extensions, signature);
}

Bytes LeafNode::to_be_signed(ByteView group_id, std::uint32_t leaf_index) const {
  Writer w;
  w(encryption_key, signature_key, credential, capabilities);
  w.u8(std::uint8_t(source));
  if (source == LeafNodeSource::key_package) w.put(lifetime);
  else if (source == LeafNodeSource::commit) w.put(parent_hash);
  w.put(extensions);
  if (source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return std::move(w.out);
}

void LeafNode::sign(ByteView priv, ByteView group_id, std::uint32_t leaf_index) {
  signature = sign_with_label(priv, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}

bool LeafNode::verify(ByteView group_id, std::uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  w(version, cipher_suite, init_key, leaf_node, extensions);
  return std::move(w.out);
}

void KeyPackage::sign(ByteView priv) { signature = sign_with_label(priv, "KeyPackageTBS", to_be_signed()); }

bool KeyPackage::verify() const {
  return verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

Bytes KeyPackage::ref() const { return ref_hash("MLS 1.0 KeyPackage Reference", encode(*this)); }

void Node::wire(Writer& w) const {
  if (auto* leaf = std::get_if<LeafNode>(&value)) {
    w.u8(1);
    w.put(*leaf);
  } else {
    w.u8(2);
    w.put(std::get<ParentNode>(value));
  }
}

void Node::wire(Reader& r) {
  auto t = r.u8();
  if (t == 1) {
    LeafNode l;
    r.get(l);
    value = std::move(l);
  } else if (t == 2) {
    ParentNode p;
    r.get(p);
    value = std::move(p);
  } else {
    r.bad("unknown node type");
  }
}

void PreSharedKeyId::wire(Writer& w) const {
  w.u8(psktype);
  if (psktype == 1) w.put(psk_id);
  else w(usage, psk_group_id, psk_epoch);
  w.put(psk_nonce);
}

void PreSharedKeyId::wire(Reader& r) {
  psktype = r.u8();
  if (psktype == 1) r.get(psk_id);
  else if (psktype == 2) r(usage, psk_group_id, psk_epoch);
  else r.bad("unknown pre-shared key type");
  r.get(psk_nonce);
}

void Proposal::wire(Writer& w) const {
  w.u16(std::uint16_t(type()));
  std::visit([&](const auto& p) { w.put(p); }, value);
}

namespace {
template <class V, std::size_t I = 0>
void read_alternative(Reader& r, V& value, std::size_t index) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      std::variant_alternative_t<I, V> v{};
      r.get(v);
      value = std::move(v);
    } else {
      read_alternative<V, I + 1>(r, value, index);
    }
  }
}
}  // namespace

void Proposal::wire(Reader& r) {
  auto t = r.u16();
  if (t < 1 || t > 7) r.bad("unknown proposal type");
  read_alternative(r, value, t - 1);
}

void ProposalOrRef::wire(Writer& w) const {
  w.u8(std::uint8_t(value.index() + 1));
  std::visit([&](const auto& p) { w.put(p); }, value);
}

void ProposalOrRef::wire(Reader& r) {
  auto t = r.u8();
  if (t < 1 || t > 2) r.bad("unknown proposal-or-reference type");
  read_alternative(r, value, t - 1);
}

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  w(group_context, extensions, confirmation_tag, signer);
  return std::move(w.out);
}

void Sender::wire(Writer& w) const {
  w.u8(std::uint8_t(sender_type));
  if (sender_type == SenderType::member || sender_type == SenderType::external) w.u32(index);
}

void Sender::wire(Reader& r) {
  auto t = r.u8();
  if (t < 1 || t > 4) r.bad("unknown sender type");
  sender_type = SenderType(t);
  if (sender_type == SenderType::member || sender_type == SenderType::external) index = r.u32();
}

void FramedContent::wire(Writer& w) const {
  w(group_id, epoch, sender, authenticated_data);
  w.u8(std::uint8_t(content_type()));
  std::visit([&](const auto& c) { w.put(c); }, content);
}

void FramedContent::wire(Reader& r) {
  r(group_id, epoch, sender, authenticated_data);
  auto t = r.u8();
  if (t < 1 || t > 3) r.bad("unknown content type");
  read_alternative(r, content, t - 1);
}

void FramedContentAuthData::write(Writer& w, ContentType type) const {
  w.put(signature);
  if (type == ContentType::commit) w.put(confirmation_tag);
}

void FramedContentAuthData::read(Reader& r, ContentType type) {
  r.get(signature);
  if (type == ContentType::commit) r.get(confirmation_tag);
  else confirmation_tag.clear();
}

void AuthenticatedContent::wire(Writer& w) const {
  w.u16(std::uint16_t(wire_format));
  w.put(content);
  auth.write(w, content.content_type());
}

void AuthenticatedContent::wire(Reader& r) {
  auto f = r.u16();
  if (f != 1 && f != 2) r.bad("wire format is not a framed message");
  wire_format = WireFormat(f);
  r.get(content);
  auth.read(r, content.content_type());
}

void PublicMessage::wire(Writer& w) const {
  w.put(content);
  auth.write(w, content.content_type());
  if (content.sender.sender_type == SenderType::member) w.put(membership_tag);
}

void PublicMessage::wire(Reader& r) {
  r.get(content);
  auth.read(r, content.content_type());
  if (content.sender.sender_type == SenderType::member) r.get(membership_tag);
}

void PrivateMessage::wire(Writer& w) const {
  w(group_id, epoch);
  w.u8(std::uint8_t(content_type));
  w(authenticated_data, encrypted_sender_data, ciphertext);
}

void PrivateMessage::wire(Reader& r) {
  r(group_id, epoch);
  auto t = r.u8();
  if (t < 1 || t > 3) r.bad("unknown content type");
  content_type = ContentType(t);
  r(authenticated_data, encrypted_sender_data, ciphertext);
}

void MlsMessage::wire(Writer& w) const {
  w.u16(version);
  w.u16(std::uint16_t(wire_format()));
  std::visit([&](const auto& b) { w.put(b); }, body);
}

void MlsMessage::wire(Reader& r) {
  version = r.u16();
  if (version != kProtocolVersion) r.bad("protocol version is not MLS 1.0");
  auto f = r.u16();
  if (f < 1 || f > 5) r.bad("unknown wire format");
  read_alternative(r, body, f - 1);
}

MlsMessage decode_message(ByteView data) { return decode_or_throw<MlsMessage>(data, "MLSMessage"); }

const Extension* find_extension(const std::vector<Extension>& exts, ExtensionType type) {
  for (const auto& e : exts)
    if (e.extension_type == std::uint16_t(type)) return &e;
  return nullptr;
}

}  // namespace tarnelo::platform::mls
