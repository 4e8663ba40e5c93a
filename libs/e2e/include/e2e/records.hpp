// The records of a conversation: the records sync brings one conversation of
// one account up to date with the server (group state, record stream,
// membership changes) and applies each record to the group and the store.
//
// A record page is applied record by record; after each one the snapshot is
// saved first and the cursor moved second, so the cursor never passes a
// record the saved state has not taken in: a crash before the cursor makes
// the record come again (applying a record twice is harmless) instead of
// skipping a commit for good. A record's rows, its snapshot and its cursor
// are committed together, one fsync per record.
//
// The engine's server is a small interface here: app/mls backs it
// with its server JSON call; tests with the HTTP client.
#pragma once

#include "e2e/app_messages.hpp"
#include "e2e/identities.hpp"

#include <nlohmann/json.hpp>

namespace tarnelo::e2e {

class MlsServer {
 public:
  virtual ~MlsServer() = default;
  // path is below the server's API base ("/vaults/…"). A conflict answer is
  // Conflict with the server's message; every other failure Transport.
  virtual E2eResult<nlohmann::json> call(std::string_view method, const std::string& path,
                                         const std::optional<nlohmann::json>& body) = 0;
};

enum class SyncOutcome { Ready = 0, Waiting = 1, Removed = 2 };

inline constexpr int kMaxPasses = 6;

// What one record left the device with.
//   GoOn     the next record may follow;
//   Removed  this device is not (or no longer) in the group;
//   Behind   the group went on past a commit this device does not have or
//            cannot check: the device cannot follow it.
//
// A commit of a later epoch is held, as messages are, and tried again after
// each commit that merges. One of this device's epoch that does not check
// out, or one that names another group or is no commit at all (damaged on
// its way), is held in doubt: a later commit of that epoch that does clears
// it (the first was junk or lost its race); a record of a later epoch while
// it stands shows that the group went on without this device. A commit of
// an epoch gone by (this device's own read back, or one read again after a
// join) is passed over; so is, in the history a joined device reads before
// the commit that brought it in, any commit that is not of this group's
// epochs so far, and nothing there is held.
enum class RecordStep { GoOn, Removed, Behind };
E2eResult<RecordStep> apply_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& record);
// At the end of the stream: a commit of an epoch this device has not
// reached, still held, shows that the commit of its epoch is lost to it (a
// stream carries every commit before the first record of the epoch after
// it), whatever came in its place: Behind. A held message shows nothing:
// its epoch is not checked until it opens. So is a commit of its epoch
// held in doubt, with nothing after it to show the group did not go on
// with it. Else GoOn.
E2eResult<RecordStep> stream_end_step(E2eEngine& engine, std::string_view conversation);
// A device that joined tells who was in the group where the commit that
// brought it in stands in the stream (or after what it read, when the
// stream does not show that commit): held at the join, written then.
E2eResult<void> hold_join_notices(E2eEngine& engine, std::string_view conversation);
E2eResult<void> write_pending_join_notices(E2eEngine& engine, std::string_view conversation);
// The checked body of a message or edit record; nothing when anything fails.
std::optional<Body> open_data_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& record);

// What a run found beyond its outcome.
struct SyncDetail {
  // Why the Welcome the server holds was not joined ("a stranger was in the
  // group"); none when there was none or it was joined.
  std::optional<std::string> not_joined;
};

// A device that cannot follow the group forgets what it held of the group,
// says so in the conversation and publishes fresh key packages; like a
// device that started over from an empty state, it is then listed to be
// added again, and a member's device replaces its stale leaf with one of
// its new key packages.
E2eResult<SyncOutcome> sync_conversation_records(E2eEngine& engine, MlsServer& server, std::string_view vault,
                                                 std::string_view conversation, bool apply_membership,
                                                 SyncDetail* detail = nullptr);
// Saves before the POST and discards only on a conflict, so a commit the
// server took while the answer was lost merges when the stream brings it.
E2eResult<bool> post_group_commit(E2eEngine& engine, MlsServer& server, const std::string& base,
                                  std::string_view conversation, const CommitOutput& commit);
E2eResult<std::optional<std::string>> read_cursor(E2eEngine& engine, std::string_view conversation);
E2eResult<void> trim_conversation(E2eEngine& engine, std::string_view conversation, std::string_view since);
std::vector<Person> people_of_answer(const nlohmann::json& answer);
struct ShownConversation;
// `shown`: the conversation as its list shows it; a group this device just
// founded takes in only those people (none known: nobody new).
std::vector<Bytes> accepted_key_packages(const nlohmann::json& entries, E2eEngine& engine,
                                         std::string_view conversation, bool records,
                                         const ShownConversation* shown = nullptr);
// "/vaults/{vault}/messages/conversations/{conversation}", each id one
// percent-encoded segment.
std::string conversation_base(std::string_view vault, std::string_view conversation);

}  // namespace tarnelo::e2e
