#include "mls/framing.hpp"

#include <algorithm>

namespace tarnelo::platform::mls {

namespace {
// Returns where FramedContent ends.
std::size_t write_content_tbs(Writer& w, WireFormat wire_format, const FramedContent& content,
                              const GroupContext& ctx) {
  w.u16(kProtocolVersion);
  w.u16(std::uint16_t(wire_format));
  w.put(content);
  const std::size_t content_end = w.out.size();
  auto st = content.sender.sender_type;
  if (st == SenderType::member || st == SenderType::new_member_commit) w.put(ctx);
  return content_end;
}

// Room for a content's encoding with its application bytes (proposals and
// commits grow the vector as before). Reserved up front, a long message is
// written once rather than copied again on each growth.
std::size_t framing_room(const FramedContent& content) {
  const Bytes* application = std::get_if<Bytes>(&content.content);
  return 512 + content.group_id.size() + content.authenticated_data.size() + (application ? application->size() : 0);
}

}  // namespace

Bytes content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& ctx) {
  Writer w;
  write_content_tbs(w, wire_format, content, ctx);
  return std::move(w.out);
}

EncodedContent encode_content(WireFormat wire_format, const FramedContent& content, const GroupContext& ctx) {
  Writer w;
  std::size_t extensions = 0;
  for (const Extension& e : ctx.extensions) extensions += 8 + e.extension_data.size();
  w.out.reserve(framing_room(content) + ctx.group_id.size() + ctx.tree_hash.size() + ctx.confirmed_transcript_hash.size() +
                extensions);
  const std::size_t start = open_sign_content(w, "FramedContentTBS");
  const std::size_t content_len = write_content_tbs(w, wire_format, content, ctx) - start;
  const std::size_t tbs_len = w.out.size() - start;
  w.close_vector(start);  // moves the TBS down to its length prefix
  EncodedContent e;
  e.tbs_begin = w.out.size() - tbs_len;
  e.content_end = e.tbs_begin + content_len;
  e.sign_content = std::move(w.out);
  return e;
}

bool verify_content(const EncodedContent& encoded, ByteView signature_pub, ByteView signature) {
  return crypto::ed25519_verify(signature_pub, encoded.sign_content, signature);
}

Bytes membership_tag(ByteView membership_key, const EncodedContent& encoded, const FramedContentAuthData& auth,
                     ContentType type) {
  Writer a;
  auth.write(a, type);
  return crypto::hmac_sha256_parts(membership_key, {encoded.tbs(), a.out});
}

Bytes confirmed_transcript_hash(ByteView interim_before, const EncodedContent& encoded, ByteView signature) {
  Writer s;
  s.opaque(signature);
  return crypto::sha256_parts({interim_before, encoded.wire_format_and_content(), s.out});
}

AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, ByteView signature_priv,
                                  const GroupContext& ctx) {
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.content = std::move(content);
  ac.auth.signature = crypto::ed25519_sign(signature_priv, encode_content(wire_format, ac.content, ctx).sign_content);
  return ac;
}

bool verify_content(const AuthenticatedContent& ac, ByteView signature_pub, const GroupContext& ctx) {
  return verify_content(encode_content(ac.wire_format, ac.content, ctx), signature_pub, ac.auth.signature);
}

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, const GroupContext& ctx) {
  return membership_tag(membership_key, encode_content(ac.wire_format, ac.content, ctx), ac.auth,
                        ac.content.content_type());
}

PublicMessage protect_public(const AuthenticatedContent& ac, ByteView membership_key, const GroupContext& ctx) {
  PublicMessage m{ac.content, ac.auth, {}};
  if (ac.content.sender.sender_type == SenderType::member) m.membership_tag = membership_tag(membership_key, ac, ctx);
  return m;
}

AuthenticatedContent unprotect_public(const PublicMessage& m, ByteView membership_key, const GroupContext& ctx) {
  AuthenticatedContent ac{WireFormat::public_message, m.content, m.auth};
  if (m.content.sender.sender_type == SenderType::member) {
    Bytes tag = membership_tag(membership_key, ac, ctx);
    if (!crypto::equal(tag, m.membership_tag))
      fail("PublicMessage: membership tag does not verify");
  }
  return ac;
}

namespace {

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  void wire(Writer& w) const {
    w(leaf_index, generation);
    w.raw(reuse_guard);
  }
  void wire(Reader& r) {
    r(leaf_index, generation);
    auto g = r.raw(4);
    std::copy(g.begin(), g.end(), reuse_guard.begin());
  }
};

Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w(m.group_id, m.epoch);
  w.u8(std::uint8_t(m.content_type));
  return std::move(w.out);
}

Bytes content_aad(const PrivateMessage& m) {
  Writer w;
  w(m.group_id, m.epoch);
  w.u8(std::uint8_t(m.content_type));
  w.put(m.authenticated_data);
  return std::move(w.out);
}

std::pair<Bytes, Bytes> sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  ByteView sample = ciphertext.subspan(0, std::min(ciphertext.size(), kNh));
  return {expand_with_label(sender_data_secret, "key", sample, kNk),
          expand_with_label(sender_data_secret, "nonce", sample, kNn)};
}

RatchetType ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

void guard(Bytes& nonce, const std::array<std::uint8_t, 4>& reuse_guard) {
  for (int i = 0; i < 4; ++i) nonce[i] ^= reuse_guard[i];
}

}  // namespace

PrivateMessage protect_private(const AuthenticatedContent& ac, SecretTree& secrets, ByteView sender_data_secret) {
  const FramedContent& c = ac.content;
  if (c.sender.sender_type != SenderType::member) fail("PrivateMessage: sender is not a member");
  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type();
  m.authenticated_data = c.authenticated_data;

  Writer plain;
  plain.out.reserve(framing_room(c));
  std::visit([&](const auto& v) { plain.put(v); }, c.content);
  ac.auth.write(plain, m.content_type);

  SenderData sd;
  sd.leaf_index = c.sender.index;
  Bytes rg = crypto::random_bytes(4);
  std::copy(rg.begin(), rg.end(), sd.reuse_guard.begin());
  KeyAndNonce k = secrets.ratchet(sd.leaf_index, ratchet_for(m.content_type)).next();
  sd.generation = k.generation;
  guard(k.nonce, sd.reuse_guard);
  m.ciphertext = crypto::aead_seal(k.key, k.nonce, content_aad(m), plain.out);

  auto [sd_key, sd_nonce] = sender_data_key(sender_data_secret, m.ciphertext);
  m.encrypted_sender_data = crypto::aead_seal(sd_key, sd_nonce, sender_data_aad(m), encode(sd));
  return m;
}

AuthenticatedContent unprotect_private(const PrivateMessage& m, SecretTree& secrets, ByteView sender_data_secret) {
  auto [sd_key, sd_nonce] = sender_data_key(sender_data_secret, m.ciphertext);
  Bytes sd_bytes = crypto::aead_open(sd_key, sd_nonce, sender_data_aad(m), m.encrypted_sender_data,
                                     "PrivateMessage sender data");
  auto sd = decode_or_throw<SenderData>(sd_bytes, "SenderData");
  if (sd.leaf_index >= secrets.n_leaves()) fail("PrivateMessage: sender leaf outside the tree");
  // Work on a copy of the ratchet: a message that does not open must not
  // consume keys.
  HashRatchet& live = secrets.ratchet(sd.leaf_index, ratchet_for(m.content_type));
  HashRatchet trial = live;
  KeyAndNonce k = trial.get(sd.generation, secrets.out_of_order, secrets.max_forward);
  guard(k.nonce, sd.reuse_guard);
  Bytes plain = crypto::aead_open(k.key, k.nonce, content_aad(m), m.ciphertext, "PrivateMessage content");

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  ac.content.sender = {SenderType::member, sd.leaf_index};
  ac.content.authenticated_data = m.authenticated_data;
  Reader r(plain, "PrivateMessageContent");
  switch (m.content_type) {
    case ContentType::application: ac.content.content = r.opaque(); break;
    case ContentType::proposal: {
      Proposal p;
      r.get(p);
      ac.content.content = std::move(p);
      break;
    }
    case ContentType::commit: {
      Commit cm;
      r.get(cm);
      ac.content.content = std::move(cm);
      break;
    }
  }
  ac.auth.read(r, m.content_type);
  while (!r.empty())
    if (r.u8() != 0) r.bad("padding is not all zero");
  live = std::move(trial);
  return ac;
}

}  // namespace tarnelo::platform::mls
