/*
 * Gathers the message histories of the server accounts into one JSON object for a linked device,
 * and takes such an object back into the accounts. Going out, each export is encoded on its own,
 * the whole is measured and trimmed in a loop, and only then written as text. Coming in, the
 * sealed string is opened, parsed and imported account by account. Measuring and writing must use
 * the same serializer settings, or the budget would not bound the text.
 */
#include "app/devicelink/history.hpp"

#include "app/devicelink/seal.hpp"
#include "app/devicelink/seeds.hpp"

#include <algorithm>
#include <set>

namespace tarnelo::app {

namespace {

// Counts the bytes the serializer would write.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

// Messages in a history value; 0 for anything that is not one.
std::size_t message_count(const nlohmann::json& value) {
  if (!value.is_object()) return 0;
  auto it = value.find("messages");
  return it != value.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

nlohmann::json local_message_json(const History& history) {
  try {
    nlohmann::json out = e2e::history_json(history);
    compact_size(out);  // throws on text that is not UTF-8
    return out;
  } catch (const nlohmann::json::exception&) {
    // Only this history is lost: as null it counts no messages, so trimming turns to the others
    // first.
    return nullptr;
  }
}

std::optional<History> read_history(const nlohmann::json& value) {
  auto read = base::json::read_value<History>(value);
  if (!read) return std::nullopt;
  for (const auto& v : read->versions) (void)v;
  return std::move(*read);
}

std::size_t compact_size(const nlohmann::json& value) {
  auto out = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<nlohmann::json> s(out, ' ', nlohmann::json::error_handler_t::strict);
  // Not pretty, not ASCII-escaped, no indent: what dump() without arguments uses, so the count
  // equals the length of compact_text.
  s.dump(value, false, false, 0);
  return out->count;
}

std::string compact_text(const nlohmann::json& value) { return value.dump(); }

nlohmann::json fit_history_document(nlohmann::json document, std::size_t budget) {
  // Each pass returns, drops at least one message, empties a member or clears versions, so the
  // loop ends.
  while (true) {
    std::size_t size;
    try {
      size = compact_size(document);
    } catch (const nlohmann::json::exception&) {
      return nlohmann::json::object();
    }
    if (size <= budget) return document;
    if (!document.is_object()) return nullptr;
    // "{}" still takes 2 bytes, so a budget of 0 or 1 gets here; going on would dereference
    // begin() of an empty object.
    if (document.empty()) return document;

    // The largest history; among equals the last name (byte order).
    auto selected = document.begin();
    for (auto it = document.begin(); it != document.end(); ++it)
      if (message_count(it.value()) >= message_count(selected.value())) selected = it;
    auto history = read_history(selected.value());
    if (!history) {
      // A member already emptied to null and still chosen: every history
      // counts nothing and no pass can make progress.
      if (selected.value().is_null()) return nlohmann::json::object();
      selected.value() = nullptr;
      continue;
    }
    if (history->messages.empty()) {
      history->versions.clear();
      selected.value() = local_message_json(*history);
      try {
        if (compact_size(document) > budget) return nlohmann::json::object();
      } catch (const nlohmann::json::exception&) {
        return nlohmann::json::object();
      }
      continue;
    }
    auto& messages = history->messages;
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LocalMessage& a, const LocalMessage& b) { return a.id < b.id; });
    // A tenth rounded up: 25 messages lose 3, and 1 to 10 lose 1. Rounding down would drop none
    // below ten and never end.
    std::size_t drop = (messages.size() + 9) / 10;
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
    std::set<std::string> kept;
    for (const auto& m : messages) kept.insert(m.id);
    // Versions are matched by message id alone, without the conversation.
    std::erase_if(history->versions, [&](const VersionEntry& v) { return !kept.count(v.message); });
    selected.value() = local_message_json(*history);
  }
}

std::string collect_history_document(AppState& state, const MessagingAccounts& accounts) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& server : registry_snapshot(state).servers) {
    auto account = accounts(server.url);
    if (!account || !*account) continue;
    ShellResult<History> exported = [&] {
      // Held for the export only; encoding and trimming work on the copy, with the engine free
      // again.
      std::lock_guard lock((*account)->lock);
      return (*account)->export_message_history();
    }();
    if (!exported) continue;
    document[server.url] = local_message_json(*exported);
  }
  return compact_text(fit_history_document(std::move(document)));
}

std::optional<std::size_t> store_history_document(const MessagingAccounts& accounts,
                                                  const nlohmann::json* sealed_history,
                                                  std::span<const std::uint8_t, 32> own_secret,
                                                  std::string_view other_public) {
  if (!sealed_history || !sealed_history->is_string()) return std::nullopt;
  auto plain = open_link_payload(own_secret, other_public, sealed_history->get_ref<const std::string&>());
  if (!plain) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  // Text that opened and parsed but is no object counts as read with nothing new, unlike the
  // nullopt returns above.
  if (!document.is_object()) return 0;
  std::size_t total = 0;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto history = read_history(it.value());
    if (!history) continue;
    auto account = accounts(it.key());
    if (!account || !*account) continue;
    std::lock_guard lock((*account)->lock);
    // A failed import adds nothing to the total and does not stop the accounts after it.
    if (auto n = (*account)->import_message_history(*history)) total += *n;
  }
  return total;
}

}  // namespace tarnelo::app
