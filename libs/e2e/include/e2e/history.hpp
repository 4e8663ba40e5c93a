// The message history hand-over to a newly linked device: export the
// account's readable messages and every earlier version, import them into
// another device's store (bodies sealed again under its own state key).
// Import only adds; importing the same History twice writes nothing new.
#pragma once

#include "e2e/store.hpp"

namespace tarnelo::e2e {

struct LocalVersion {
  std::string text;
  std::vector<nlohmann::json> refs;
  std::string at;
  bool operator==(const LocalVersion&) const = default;
  static constexpr std::string_view json_name = "LocalVersion";
  static constexpr auto json_fields() {
    namespace j = base::json;
    return std::tuple{j::field("text", &LocalVersion::text), j::field("refs", &LocalVersion::refs),
                      j::field("at", &LocalVersion::at)};
  }
};

struct VersionEntry {
  std::string conversation;
  std::string message;
  std::string seq;
  LocalVersion version;
  bool operator==(const VersionEntry&) const = default;
  // [conversation id, message id, sequence text, version]
  static constexpr std::string_view json_name = "VersionEntry";
  static constexpr auto json_fields() {
    namespace j = base::json;
    return std::tuple{j::field("0", &VersionEntry::conversation), j::field("1", &VersionEntry::message),
                      j::field("2", &VersionEntry::seq), j::field("3", &VersionEntry::version)};
  }
};

struct History {
  std::vector<LocalMessage> messages;
  std::vector<VersionEntry> versions;
  bool operator==(const History&) const = default;
  static constexpr std::string_view json_name = "History";
  static constexpr auto json_fields() {
    namespace j = base::json;
    return std::tuple{j::field("messages", &History::messages), j::field("versions", &History::versions)};
  }
};

// The JSON form; every object writes its keys in ascending byte order.
nlohmann::json history_json(const History& history);
E2eResult<History> read_history(const nlohmann::json& value);

E2eResult<History> export_message_history(E2eEngine& engine);
// The earlier versions of one message in the order their texts were current.
// Their keys alone do not give it: own edits are keyed by the server's time
// ("{editedAt}-local", then "-2", "-3", … within one second), edits from other
// devices by the record's seq. So versions go by `at` (RFC 3339 times as
// instants; any other text after them), then by what the key says of when
// the text was replaced, counters compared as numbers. The order follows
// from the stored key and `at` alone, so a handed-over history lists alike.
// All rows are read before any is opened; the first that does not open
// (Storage) or parse (Invalid) fails the whole list.
E2eResult<std::vector<LocalVersion>> message_versions(E2eEngine& engine, std::string_view conversation,
                                                      std::string_view message);
// Answers how many messages it wrote.
E2eResult<std::size_t> import_message_history(E2eEngine& engine, const History& history);

}  // namespace tarnelo::e2e
