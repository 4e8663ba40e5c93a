#include "mls/key_schedule.hpp"

namespace tarnelo::platform::mls {

Bytes zero_secret() { return Bytes(kNh, 0); }

Bytes joiner_secret(ByteView prev_init_secret, ByteView commit_secret, const GroupContext& ctx) {
  Bytes prk = crypto::hkdf_extract(prev_init_secret, commit_secret);
  return expand_with_label(prk, "joiner", encode(ctx), kNh);
}

EpochSecrets epoch_from_joiner(ByteView joiner, ByteView psk_secret, const GroupContext& ctx) {
  EpochSecrets s;
  s.joiner_secret.assign(joiner.begin(), joiner.end());
  Bytes member = crypto::hkdf_extract(joiner, psk_secret);
  s.welcome_secret = derive_secret(member, "welcome");
  Bytes epoch = expand_with_label(member, "epoch", encode(ctx), kNh);
  s.sender_data_secret = derive_secret(epoch, "sender data");
  s.encryption_secret = derive_secret(epoch, "encryption");
  s.exporter_secret = derive_secret(epoch, "exporter");
  s.external_secret = derive_secret(epoch, "external");
  s.confirmation_key = derive_secret(epoch, "confirm");
  s.membership_key = derive_secret(epoch, "membership");
  s.resumption_psk = derive_secret(epoch, "resumption");
  s.epoch_authenticator = derive_secret(epoch, "authentication");
  s.init_secret = derive_secret(epoch, "init");
  return s;
}

hpke::KeyPair external_key_pair(ByteView external_secret) { return hpke::derive_key_pair(external_secret); }

Bytes psk_secret(const std::vector<std::pair<PreSharedKeyId, Bytes>>& psks) {
  Bytes secret = zero_secret();
  for (std::size_t i = 0; i < psks.size(); ++i) {
    Writer label;  // PSKLabel
    label.put(psks[i].first);
    label.u16(std::uint16_t(i));
    label.u16(std::uint16_t(psks.size()));
    Bytes extracted = crypto::hkdf_extract(zero_secret(), psks[i].second);
    Bytes input = expand_with_label(extracted, "derived psk", label.out, kNh);
    secret = crypto::hkdf_extract(input, secret);
  }
  return secret;
}

Bytes mls_export(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length) {
  return expand_with_label(derive_secret(exporter_secret, label), "exported", crypto::sha256(context), length);
}

Bytes welcome_key(ByteView welcome_secret) { return expand_with_label(welcome_secret, "key", {}, kNk); }
Bytes welcome_nonce(ByteView welcome_secret) { return expand_with_label(welcome_secret, "nonce", {}, kNn); }

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  Writer w;
  w.raw(interim_before);
  w.u16(std::uint16_t(commit.wire_format));
  w.put(commit.content);
  w.put(commit.auth.signature);
  return crypto::sha256(w.out);
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return crypto::sha256(w.out);
}

}  // namespace tarnelo::platform::mls
