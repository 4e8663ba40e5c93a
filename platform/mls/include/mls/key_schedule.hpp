// The epoch key schedule of RFC 9420 §8, the exporter, welcome keys and the
// transcript hashes (§8.2).
//
//   init_secret[n-1] ─ Extract(·, commit_secret) ─ ExpandWithLabel("joiner", GroupContext) = joiner_secret
//   joiner_secret ─ Extract(·, psk_secret) = member secret ─┬ DeriveSecret("welcome")
//                                                           └ ExpandWithLabel("epoch", GroupContext) = epoch_secret
//   epoch_secret ─ DeriveSecret(label) for each secret of the epoch, "init" giving init_secret[n]
//
// Pure functions of their inputs; throw Failure only on broken key sizes.
#pragma once

#include "mls/hpke.hpp"
#include "mls/messages.hpp"

namespace tarnelo::platform::mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  Bytes init_secret;
  MLS_WIRE(joiner_secret, welcome_secret, sender_data_secret, encryption_secret, exporter_secret, external_secret,
           confirmation_key, membership_key, resumption_psk, epoch_authenticator, init_secret)
};

Bytes zero_secret();  // Nh zero bytes: the commit secret without a path, the psk secret without PSKs

Bytes joiner_secret(ByteView prev_init_secret, ByteView commit_secret, const GroupContext& ctx);
EpochSecrets epoch_from_joiner(ByteView joiner, ByteView psk_secret, const GroupContext& ctx);
inline EpochSecrets next_epoch(ByteView prev_init_secret, ByteView commit_secret, ByteView psk_secret,
                               const GroupContext& ctx) {
  return epoch_from_joiner(joiner_secret(prev_init_secret, commit_secret, ctx), psk_secret, ctx);
}
hpke::KeyPair external_key_pair(ByteView external_secret);

// psk_secret of §8.4 over external PSKs given as (PreSharedKeyID, psk).
Bytes psk_secret(const std::vector<std::pair<PreSharedKeyId, Bytes>>& psks);

// MLS-Exporter(label, context, length).
Bytes mls_export(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length);

Bytes welcome_key(ByteView welcome_secret);
Bytes welcome_nonce(ByteView welcome_secret);

// confirmed_transcript_hash[n] = Hash(interim[n-1] || wire_format || FramedContent || signature)
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// interim_transcript_hash[n] = Hash(confirmed[n] || confirmation_tag<V>)
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace tarnelo::platform::mls
