// Message framing (RFC 9420 §6): signing framed content, the membership tag
// of a PublicMessage, and the PrivateMessage encryption with its encrypted
// sender data and reuse guard.
//
//   PublicMessage:  FramedContent ‖ auth (signature [, confirmation_tag]) ‖ membership_tag
//   PrivateMessage: sender data  = AEAD(key/nonce from sender_data_secret and the
//                                  first Nh bytes of the ciphertext; leaf, generation, reuse guard)
//                   ciphertext   = AEAD(secret-tree key of the sender's ratchet, nonce ⊕ reuse guard;
//                                  content ‖ auth ‖ zero padding)
//
// Our messages carry no padding. Errors throw Failure naming the structure
// and the check.
#pragma once

#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"

namespace tarnelo::platform::mls {

// FramedContentTBS; the group context goes in for member senders.
Bytes content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& ctx);

// A framed content encoded once for every check made on it. The SignContent
// of its signature holds FramedContentTBS, which holds the
// wire_format ‖ FramedContent that the membership tag and the confirmed
// transcript hash cover too; a commit can be 100 KiB in a large group.
struct EncodedContent {
  Bytes sign_content;
  std::size_t tbs_begin = 0;
  std::size_t content_end = 0;  // where FramedContent ends
  ByteView tbs() const { return ByteView(sign_content).subspan(tbs_begin); }
  ByteView wire_format_and_content() const {
    return ByteView(sign_content).subspan(tbs_begin + 2, content_end - tbs_begin - 2);
  }
};
EncodedContent encode_content(WireFormat wire_format, const FramedContent& content, const GroupContext& ctx);
bool verify_content(const EncodedContent& encoded, ByteView signature_pub, ByteView signature);
Bytes membership_tag(ByteView membership_key, const EncodedContent& encoded, const FramedContentAuthData& auth,
                     ContentType type);
// confirmed_transcript_hash (key_schedule.hpp) from the encoding.
Bytes confirmed_transcript_hash(ByteView interim_before, const EncodedContent& encoded, ByteView signature);
AuthenticatedContent sign_content(WireFormat wire_format, FramedContent content, ByteView signature_priv,
                                  const GroupContext& ctx);
bool verify_content(const AuthenticatedContent& ac, ByteView signature_pub, const GroupContext& ctx);

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac, const GroupContext& ctx);
PublicMessage protect_public(const AuthenticatedContent& ac, ByteView membership_key, const GroupContext& ctx);
// Checks the membership tag (member senders) and returns the content.
AuthenticatedContent unprotect_public(const PublicMessage& m, ByteView membership_key, const GroupContext& ctx);

PrivateMessage protect_private(const AuthenticatedContent& ac, SecretTree& secrets, ByteView sender_data_secret);
// Decrypts; the sender's leaf comes from the sender data. The signature is
// left for the caller, who knows the sender's key.
AuthenticatedContent unprotect_private(const PrivateMessage& m, SecretTree& secrets, ByteView sender_data_secret);

}  // namespace tarnelo::platform::mls
