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
// The engine's server is a small interface here: the messaging glue backs it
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

// One record: true to go on, false when this device is not (or no longer) in
// the group.
E2eResult<bool> apply_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& record);
// The checked body of a message or edit record; nothing when anything fails.
std::optional<Body> open_data_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& record);

E2eResult<SyncOutcome> sync_conversation_records(E2eEngine& engine, MlsServer& server, std::string_view vault,
                                                 std::string_view conversation, bool apply_membership);
// Saves before the POST and discards only on a conflict, so a commit the
// server took while the answer was lost merges when the stream brings it.
E2eResult<bool> post_group_commit(E2eEngine& engine, MlsServer& server, const std::string& base,
                                  std::string_view conversation, const CommitOutput& commit);
E2eResult<std::optional<std::string>> read_cursor(E2eEngine& engine, std::string_view conversation);
E2eResult<void> trim_conversation(E2eEngine& engine, std::string_view conversation, std::string_view since);
std::vector<Person> people_of_answer(const nlohmann::json& answer);
std::vector<Bytes> accepted_key_packages(const nlohmann::json& entries, E2eEngine& engine,
                                         std::string_view conversation, bool records);
// "/vaults/{vault}/messages/conversations/{conversation}", each id one
// percent-encoded segment.
std::string conversation_base(std::string_view vault, std::string_view conversation);

}  // namespace tarnelo::e2e
