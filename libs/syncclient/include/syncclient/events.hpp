// Server events (WsEvent): what a vault's server pushes on the events socket,
// one JSON object per text frame, and the form the UI receives for it.
//
// The object is tagged by "type" (one of twelve words, exact case) and may
// put the tag anywhere, so the reader holds the whole object before it knows
// the variant:
//
//   wire  {"vault":"01hz…","event":"wipe","server":"x","type":"vault"}
//   UI    {"event":"wipe","type":"vault","vault":"01HZ…"}
//
// Reading (parse_ws_event): one JSON object and nothing but white space after
// it, nesting at most 128 levels; a second `type` or a known field given
// twice refuses the frame, keys that name no field are skipped (also when
// repeated); ids are 26 Crockford characters in either case; words and texts
// must be JSON strings; `ciphertext` may be absent or null. A refusal yields
// no event and nothing else: callers drop the frame silently.
//
// Writing (ws_event_json): built from the value, not the frame: ids upper
// case, keys in ascending byte order, server extras dropped, `ciphertext`
// only when present. The nested step and change records follow their own
// writers (events_steps.hpp, events_change.hpp).
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include "contracts/events.hpp"
#include "contracts/ids.hpp"
#include "contracts/words.hpp"
#include "syncclient/events_change.hpp"
#include "syncclient/events_steps.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::syncclient {

using contracts::AccessEventKind;
using contracts::ConversationChange;
using contracts::ConversationId;
using contracts::MessageChange;
using contracts::MessageId;
using contracts::NotifyKind;
using contracts::PendingChange;
using contracts::RunId;
using contracts::TunnelState;
using contracts::VaultEventKind;
using contracts::VaultId;

// The twelve kinds, in the order of their type words.
enum class WsEventType : std::uint8_t { Change, Job, Chat, Tunnel, Vault, Access, Message, Conversation, Read, Notify, Mls, Ping };
std::string_view ws_event_type_word(WsEventType type);

struct WsEvent {
  struct Change {
    VaultId vault;
    vaultstore::Change change;
  };
  struct Job {
    VaultId vault;
    RunId run;
    std::string name;
    RunStatus status;
  };
  struct Chat {
    ConversationId conversation;
    ChatStep step;
  };
  struct Tunnel {
    std::string peer;
    TunnelState state;
  };
  struct Vault {
    VaultId vault;
    VaultEventKind event;
  };
  struct Access {
    VaultId vault;
    AccessEventKind event;
  };
  struct Message {
    VaultId vault;
    ConversationId conversation;
    MessageId id;
    MessageChange change;
  };
  struct Conversation {
    VaultId vault;
    ConversationId conversation;
    ConversationChange change;
  };
  struct Read {
    ConversationId conversation;
    MessageId up_to;
  };
  struct Notify {
    VaultId vault;
    ConversationId conversation;
    MessageId message;
    std::string sender;
    std::string sender_name;
    NotifyKind kind;
    std::string at;  // as the server wrote it
    std::optional<std::string> ciphertext;
  };
  struct Mls {
    VaultId vault;
    ConversationId conversation;
    PendingChange pending;
  };
  struct Ping {};

  std::variant<Change, Job, Chat, Tunnel, Vault, Access, Message, Conversation, Read, Notify, Mls, Ping> event;

  WsEventType type() const { return static_cast<WsEventType>(event.index()); }
};

// Reads the whole payload of one text frame.
tl::expected<WsEvent, EventReadError> parse_ws_event(std::string_view frame);

// The UI form of an event.
nlohmann::json ws_event_json(const WsEvent& event);
// Builds the UI form and hands it to the sink on the caller's thread.
void ws_event_to_json(const contracts::EventSink& sink, const WsEvent& event);

// The writer's form of every id: 26 upper-case Crockford characters.
inline std::string ulid_to_text(const contracts::Ulid& id) { return id.str(); }

}  // namespace tarnelo::syncclient
