/*
 * Turns the text frames of the events socket into typed WsEvent values, and those values back into
 * JSON for a UI sink. A frame is parsed into a node tree, its type word picks a case, a private
 * wire record collects the fields, and the record's contents pass into the matching event
 * alternative. What goes wrong after the parse is noted in one json::Reader and returned as an
 * EventReadError. Writing runs the other way through std::visit under the same key names. No
 * mutable state is shared, so calls do not depend on one another.
 */
#include "syncclient/events.hpp"

#include "contracts/json_types.hpp"
#include "base/time.hpp"
#include "events_wire.hpp"
#include "syncclient/http_types.hpp"

#include <array>

namespace tarnelo::syncclient {

namespace json = base::json;
using wire::VaultPathText;

namespace {

// Events nest at most 128 levels; the parser's limit counts one more.
constexpr int kEventRecursionLimit = 129;

// A word's position is the numeric value of its WsEventType: ws_event_type_word indexes by the
// enum, and parse_ws_event casts the found index back to it. For instance "read" stands at index
// 8, and 8 cast to the enum has to be WsEventType::Read. Moving or inserting a word without the
// same change in the enum would send frames to the wrong case.
constexpr std::array<std::string_view, 12> kTypeWords{"change", "job",     "chat",         "tunnel",
                                                      "vault",  "access",  "message",      "conversation",
                                                      "read",   "notify",  "mls",          "ping"};

// The wire records, one line per field in declaration order; the `type`
// member is skipped like any key that names no field.
struct ChangeWire {
  std::uint64_t rev = 0;
  contracts::ChangeOp op = contracts::ChangeOp::Put;
  // The path is read as a VaultPathText, not as a plain string; the reader of vaultstore::Change
  // at the end takes the text out of it.
  VaultPathText path;
  std::optional<VaultPathText> from_path;
  std::optional<contracts::HashText> hash;
  std::uint64_t size = 0;
  base::Timestamp at{};
  ChangeOrigin origin;
  static constexpr std::string_view json_name = "Change";
  // Ties each JSON key to the member it fills. The two names differ where the wire uses camel
  // case, as with fromPath and from_path, so renaming a member must leave its key alone.
  static constexpr auto json_fields() {
    return std::tuple{json::field("rev", &ChangeWire::rev),     json::field("op", &ChangeWire::op),
                      json::field("path", &ChangeWire::path),   json::field("fromPath", &ChangeWire::from_path),
                      json::field("hash", &ChangeWire::hash),   json::field("size", &ChangeWire::size),
                      json::field("at", &ChangeWire::at),       json::field("origin", &ChangeWire::origin)};
  }
};

struct ChangeEventWire {
  VaultId vault;
  // This is the store's own type, not ChangeWire. Reading it goes through the ReadTraits
  // specialisation at the end, which reads a ChangeWire and converts it.
  vaultstore::Change change;
  static constexpr std::string_view json_name = "ChangeEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &ChangeEventWire::vault), json::field("change", &ChangeEventWire::change)};
  }
};
struct JobWire {
  VaultId vault;
  RunId run;
  std::string name;
  RunStatus status = RunStatus::Queued;
  static constexpr std::string_view json_name = "Job";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &JobWire::vault), json::field("run", &JobWire::run),
                      json::field("name", &JobWire::name), json::field("status", &JobWire::status)};
  }
};
struct ChatWire {
  ConversationId conversation;
  ChatStep step;
  static constexpr std::string_view json_name = "Chat";
  static constexpr auto json_fields() {
    return std::tuple{json::field("conversation", &ChatWire::conversation), json::field("step", &ChatWire::step)};
  }
};
struct TunnelWire {
  std::string peer;
  TunnelState state = TunnelState::Up;
  static constexpr std::string_view json_name = "Tunnel";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer", &TunnelWire::peer), json::field("state", &TunnelWire::state)};
  }
};
struct VaultWire {
  VaultId vault;
  VaultEventKind event = VaultEventKind::Detached;
  static constexpr std::string_view json_name = "Vault";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &VaultWire::vault), json::field("event", &VaultWire::event)};
  }
};
// Has the same two keys as VaultWire; what differs is the enum behind event. The record must
// therefore be chosen by the type word, since the keys alone cannot tell the two apart.
struct AccessWire {
  VaultId vault;
  AccessEventKind event = AccessEventKind::Revoked;
  static constexpr std::string_view json_name = "Access";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &AccessWire::vault), json::field("event", &AccessWire::event)};
  }
};
struct MessageWire {
  VaultId vault;
  ConversationId conversation;
  MessageId id;
  // Under the key "change" stands a single word here, while ChangeEventWire expects a whole change
  // record under the same key.
  MessageChange change = MessageChange::New;
  static constexpr std::string_view json_name = "Message";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MessageWire::vault), json::field("conversation", &MessageWire::conversation),
                      json::field("id", &MessageWire::id), json::field("change", &MessageWire::change)};
  }
};
struct ConversationWire {
  VaultId vault;
  ConversationId conversation;
  ConversationChange change = ConversationChange::Created;
  static constexpr std::string_view json_name = "Conversation";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &ConversationWire::vault),
                      json::field("conversation", &ConversationWire::conversation),
                      json::field("change", &ConversationWire::change)};
  }
};
struct ReadWire {
  ConversationId conversation;
  MessageId up_to;
  static constexpr std::string_view json_name = "Read";
  static constexpr auto json_fields() {
    return std::tuple{json::field("conversation", &ReadWire::conversation), json::field("upTo", &ReadWire::up_to)};
  }
};
struct NotifyWire {
  VaultId vault;
  ConversationId conversation;
  MessageId message;
  std::string sender;
  std::string sender_name;
  NotifyKind kind = NotifyKind::Message;
  // Kept as the text that arrived, unlike the Timestamp in ChangeWire, and written out again
  // unchanged by ws_event_json.
  std::string at;
  // When this is empty, ws_event_json leaves the key out instead of writing a null.
  std::optional<std::string> ciphertext;
  static constexpr std::string_view json_name = "Notify";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &NotifyWire::vault),
                      json::field("conversation", &NotifyWire::conversation),
                      json::field("message", &NotifyWire::message),
                      json::field("sender", &NotifyWire::sender),
                      json::field("senderName", &NotifyWire::sender_name),
                      json::field("kind", &NotifyWire::kind),
                      json::field("at", &NotifyWire::at),
                      json::field("ciphertext", &NotifyWire::ciphertext)};
  }
};
struct MlsWire {
  VaultId vault;
  ConversationId conversation;
  PendingChange pending = PendingChange::Add;
  static constexpr std::string_view json_name = "Mls";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MlsWire::vault), json::field("conversation", &MlsWire::conversation),
                      json::field("pending", &MlsWire::pending)};
  }
};

// Fills one wire record through its ReadTraits. On failure the result is empty and the reason
// stays in r, so the caller has to hand that same r to refuse.
template <class W>
std::optional<W> read_wire(const json::Node& node, json::Reader& r) {
  W w{};
  if (!json::ReadTraits<W>::read(node, w, r)) return std::nullopt;
  return w;
}

// Wraps the error that r holds. It does not check whether there is one, so it is to be called only
// after a read or a check on r has failed.
tl::expected<WsEvent, EventReadError> refuse(const json::Reader& r) {
  return tl::unexpected(EventReadError{r.error()});
}

}  // namespace

// The index is not range-checked: type must be one of the enum's values 0 to 11.
std::string_view ws_event_type_word(WsEventType type) { return kTypeWords[static_cast<std::size_t>(type)]; }

// Checks run from the outside in: JSON syntax, an object at the top, a type member, a known type
// word, then the fields of that type's record. The first one that fails ends the call. The frame
// [1] is valid JSON, for example, yet it is refused at the second step. For {"type":"read"} the
// first four pass, and the ReadWire read then decides.
tl::expected<WsEvent, EventReadError> parse_ws_event(std::string_view frame) {
  auto node = json::parse(frame, json::ParseOptions{kEventRecursionLimit});
  if (!node) return tl::unexpected(EventReadError{node.error().text()});
  // One reader serves the whole call, so whichever step fails, refuse finds the reason in the same
  // place.
  json::Reader r;
  if (!node->is_object()) {
    r.invalid_type(*node, "an event object");
    return refuse(r);
  }
  // A null result is reported from r like the other failures. The tag belongs to the node tree, so
  // node has to stay alive while tag is in use.
  const json::Node* tag = wire::find_tag(*node, "type", r);
  if (!tag) return refuse(r);
  std::optional<WsEventType> type;
  // The loop does not stop at a hit; as the words are all different, at most one index can match.
  for (std::size_t k = 0; k < kTypeWords.size(); ++k)
    if (kTypeWords[k] == tag->str) type = static_cast<WsEventType>(k);
  if (!type) {
    // The whole word table goes along with the unknown word, and tag->end gives the error its
    // place in the frame.
    r.unknown_variant(tag->str, kTypeWords.data(), kTypeWords.size(), tag->end);
    return refuse(r);
  }

  WsEvent out;
  // There is no default case: type was cast from a table index, and each of the twelve words has
  // its case. A new event type needs a word in the table, a wire record, a case here and a branch
  // in ws_event_json. Without the case, out would be returned with the event it was
  // default-constructed with.
  switch (*type) {
    case WsEventType::Change: {
      auto w = read_wire<ChangeEventWire>(*node, r);
      if (!w) return refuse(r);
      // The change is moved because w ends with this case and nothing reads it again; the cases
      // below do the same with their strings.
      out.event = WsEvent::Change{w->vault, std::move(w->change)};
      break;
    }
    case WsEventType::Job: {
      auto w = read_wire<JobWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Job{w->vault, w->run, std::move(w->name), w->status};
      break;
    }
    case WsEventType::Chat: {
      auto w = read_wire<ChatWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Chat{w->conversation, std::move(w->step)};
      break;
    }
    case WsEventType::Tunnel: {
      auto w = read_wire<TunnelWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Tunnel{std::move(w->peer), w->state};
      break;
    }
    case WsEventType::Vault: {
      auto w = read_wire<VaultWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Vault{w->vault, w->event};
      break;
    }
    case WsEventType::Access: {
      auto w = read_wire<AccessWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Access{w->vault, w->event};
      break;
    }
    case WsEventType::Message: {
      auto w = read_wire<MessageWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Message{w->vault, w->conversation, w->id, w->change};
      break;
    }
    case WsEventType::Conversation: {
      auto w = read_wire<ConversationWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Conversation{w->vault, w->conversation, w->change};
      break;
    }
    case WsEventType::Read: {
      auto w = read_wire<ReadWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Read{w->conversation, w->up_to};
      break;
    }
    case WsEventType::Notify: {
      auto w = read_wire<NotifyWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Notify{w->vault,         w->conversation,       w->message,       std::move(w->sender),
                                  std::move(w->sender_name), w->kind, std::move(w->at), std::move(w->ciphertext)};
      break;
    }
    case WsEventType::Mls: {
      auto w = read_wire<MlsWire>(*node, r);
      if (!w) return refuse(r);
      out.event = WsEvent::Mls{w->vault, w->conversation, w->pending};
      break;
    }
    // No record is read, so a ping cannot fail once its type word is known.
    case WsEventType::Ping:
      // Whatever else the object holds is ignored.
      out.event = WsEvent::Ping{};
      break;
  }
  return out;
}

// Writes the type word, then the fields of the alternative the event holds. Ids go out as their
// str() text and enums as their words, under the keys the wire records read. A Read event with
// conversation c and up_to m becomes {"conversation":"c","type":"read","upTo":"m"}.
nlohmann::json ws_event_json(const WsEvent& event) {
  // nlohmann::json objects are sorted maps: the keys come out in byte order.
  nlohmann::json out = nlohmann::json::object();
  out["type"] = ws_event_type_word(event.type());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // E is the bare type, since e arrives as a const reference that is_same_v would not match.
        // The chain has to be if constexpr: the lambda is compiled once for each alternative, and
        // a branch naming e.step would not compile for one without that member. Ping matches no
        // branch and goes out with its type alone.
        if constexpr (std::is_same_v<E, WsEvent::Change>) {
          out["vault"] = e.vault.str();
          // The feed's writer, re-keyed in byte order like the rest of the event.
          out["change"] = nlohmann::json(change_json(e.change));
        } else if constexpr (std::is_same_v<E, WsEvent::Job>) {
          out["vault"] = e.vault.str();
          out["run"] = e.run.str();
          out["name"] = e.name;
          out["status"] = contracts::word_of(e.status);
        } else if constexpr (std::is_same_v<E, WsEvent::Chat>) {
          out["conversation"] = e.conversation.str();
          out["step"] = chat_step_to_json(e.step);
        } else if constexpr (std::is_same_v<E, WsEvent::Tunnel>) {
          out["peer"] = e.peer;
          out["state"] = contracts::word_of(e.state);
        } else if constexpr (std::is_same_v<E, WsEvent::Vault> || std::is_same_v<E, WsEvent::Access>) {
          // Both alternatives name their members vault and event, so one branch serves them;
          // word_of is chosen by the type of the enum.
          out["vault"] = e.vault.str();
          out["event"] = contracts::word_of(e.event);
        } else if constexpr (std::is_same_v<E, WsEvent::Message>) {
          out["vault"] = e.vault.str();
          out["conversation"] = e.conversation.str();
          out["id"] = e.id.str();
          out["change"] = contracts::word_of(e.change);
        } else if constexpr (std::is_same_v<E, WsEvent::Conversation>) {
          out["vault"] = e.vault.str();
          out["conversation"] = e.conversation.str();
          out["change"] = contracts::word_of(e.change);
        } else if constexpr (std::is_same_v<E, WsEvent::Read>) {
          out["conversation"] = e.conversation.str();
          out["upTo"] = e.up_to.str();
        } else if constexpr (std::is_same_v<E, WsEvent::Notify>) {
          out["vault"] = e.vault.str();
          out["conversation"] = e.conversation.str();
          out["message"] = e.message.str();
          out["sender"] = e.sender;
          out["senderName"] = e.sender_name;
          out["kind"] = contracts::word_of(e.kind);
          out["at"] = e.at;
          if (e.ciphertext) out["ciphertext"] = *e.ciphertext;
        } else if constexpr (std::is_same_v<E, WsEvent::Mls>) {
          out["vault"] = e.vault.str();
          out["conversation"] = e.conversation.str();
          out["pending"] = contracts::word_of(e.pending);
        }
      },
      event.event);
  return out;
}

// Only the building of the JSON is guarded. The sink is called after the try block, so an
// exception it throws reaches the caller. An empty sink is allowed, and the call then has no
// effect.
void ws_event_to_json(const contracts::EventSink& sink, const WsEvent& event) {
  nlohmann::json value;
  try {
    value = ws_event_json(event);
  } catch (const std::exception&) {
    // Nothing reaches the UI when the form cannot be built.
    return;
  }
  if (sink) sink(value);
}

}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

// Reads into a ChangeWire first and touches out only after that has succeeded, so a failed read
// leaves the caller's value as it was. ChangeWire sits in the unnamed namespace above, which ties
// this definition to the same source file.
bool ReadTraits<vaultstore::Change>::read(const Node& node, vaultstore::Change& out, Reader& r) {
  syncclient::ChangeWire w;
  if (!ReadTraits<syncclient::ChangeWire>::read(node, w, r)) return false;
  // Starts from a fresh value because from_path is assigned only when the wire had one; a former
  // path already in out would otherwise survive.
  out = vaultstore::Change{};
  out.rev = w.rev;
  out.op = w.op;
  out.path = std::move(w.path.text);
  if (w.from_path) out.from_path = std::move(w.from_path->text);
  out.hash = std::move(w.hash);
  out.size = w.size;
  out.at = w.at;
  out.origin = std::move(w.origin);
  return true;
}

}  // namespace tarnelo::base::json
