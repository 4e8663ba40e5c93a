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
};

struct VersionEntry {
  std::string conversation;
  std::string message;
  std::string seq;
  LocalVersion version;
  bool operator==(const VersionEntry&) const = default;
};

struct History {
  std::vector<LocalMessage> messages;
  std::vector<VersionEntry> versions;
  bool operator==(const History&) const = default;
};

nlohmann::ordered_json history_json(const History& history);
E2eResult<History> read_history(const nlohmann::json& value);

E2eResult<History> export_message_history(E2eEngine& engine);
// Answers how many messages it wrote.
E2eResult<std::size_t> import_message_history(E2eEngine& engine, const History& history);

}  // namespace tarnelo::e2e
