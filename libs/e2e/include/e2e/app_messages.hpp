// Application messages: the message rule, encryption of an outgoing body and
// the processing of any incoming group message. Both engine operations move
// ratchets or epochs in memory; the caller saves the snapshot afterwards.
#pragma once

#include "e2e/groups.hpp"
#include "e2e/store.hpp"

namespace tarnelo::e2e {

inline constexpr std::size_t kMaxTextBytes = 16384;
inline constexpr std::size_t kMaxRefs = 20;
// A group message at most this many epochs ahead waits for its commits; one
// further ahead than any real delay is junk.
inline constexpr std::uint64_t kHeldEpochsAhead = 16;

struct AppIncoming {
  Bytes plaintext;
  MemberId sender;
};
struct CommitIncoming {
  bool removed = false;
  // The members before and after it, and who committed it (nullopt: this
  // device's own commit read back), for the notices of who came and went.
  std::vector<platform::mls::MemberInfo> before, after;
  std::optional<platform::mls::MemberInfo> committer;
  // Leaves it emptied whose member it added again from a new key package (a
  // device that started over), as they were.
  std::vector<platform::mls::MemberInfo> replaced;
};
struct IgnoredIncoming {};
using IncomingOutcome = std::variant<AppIncoming, CommitIncoming, IgnoredIncoming>;

E2eResult<void> check_message_rule(const Body& body);
E2eResult<Bytes> encrypt_app_message(E2eEngine& engine, std::string_view conversation, ByteView plaintext);
// A commit of this epoch that is not our own pending one first discards the
// pending commit; our own, byte for byte, is merged.
E2eResult<IncomingOutcome> process_group_message(E2eEngine& engine, std::string_view conversation, ByteView message);
// For message and edit records: a commit or proposal there would change the
// group behind the server's back (a PrivateMessage commit is opaque to it),
// so anything but application content is refused before it is processed,
// and nothing is merged or staged.
E2eResult<AppIncoming> process_application_message(E2eEngine& engine, std::string_view conversation, ByteView message);

}  // namespace tarnelo::e2e
