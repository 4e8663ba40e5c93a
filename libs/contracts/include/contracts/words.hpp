// The fixed words of the shared enumerations. Each is read from and written
// back as exactly its word (case-sensitive); the order is the members' order
// and the order in which a reader's error lists the expected words.
#pragma once

#include "contracts/json.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tarnelo::contracts {

enum class UpdateChannel : std::uint8_t { Stable, Testing };
enum class UpdateMode : std::uint8_t { Off, Ask, Auto };
enum class ChangeOp : std::uint8_t { Put, Delete, Rename };
enum class OriginKind : std::uint8_t { Device, Peer, Job, Replica, Local, Access };
enum class TaskStateFilter : std::uint8_t { Open, Done, All };
enum class PhraseKind : std::uint8_t { Main, Own };
enum class ChatStepKind : std::uint8_t { Text, ToolCall, Citation, Confirm, Done, Error };
enum class RunStatus : std::uint8_t { Queued, Running, Ok, Failed, OverBudget, ScopeViolation, Canceled };
enum class PendingChange : std::uint8_t { Add, Remove };
enum class NotifyKind : std::uint8_t { Direct, Mention, Message };
enum class VaultEventKind : std::uint8_t { Detached, Removed, Wipe };
enum class AccessEventKind : std::uint8_t { Revoked, Changed };
enum class TunnelState : std::uint8_t { Up, Down };
enum class MessageChange : std::uint8_t { New, Edit, Delete };
enum class ConversationChange : std::uint8_t { Created, Renamed, Members, Removed };

// The word of a member; defined for every enumeration above.
template <class E>
std::string_view word_of(E value) {
  for (const auto& [w, v] : json::EnumWords<E>::words)
    if (v == value) return w;
  return {};
}
template <class E>
std::optional<E> from_word(std::string_view word) {
  for (const auto& [w, v] : json::EnumWords<E>::words)
    if (w == word) return v;
  return std::nullopt;
}

}  // namespace tarnelo::contracts

namespace tarnelo::contracts::json {

template <>
struct EnumWords<UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array words{std::pair{std::string_view("stable"), UpdateChannel::Stable}, std::pair{std::string_view("testing"), UpdateChannel::Testing}};
};
template <>
struct EnumWords<UpdateMode> {
  static constexpr std::string_view name = "UpdateMode";
  static constexpr std::array words{std::pair{std::string_view("off"), UpdateMode::Off}, std::pair{std::string_view("ask"), UpdateMode::Ask}, std::pair{std::string_view("auto"), UpdateMode::Auto}};
};
template <>
struct EnumWords<ChangeOp> {
  static constexpr std::string_view name = "ChangeOp";
  static constexpr std::array words{std::pair{std::string_view("put"), ChangeOp::Put}, std::pair{std::string_view("delete"), ChangeOp::Delete}, std::pair{std::string_view("rename"), ChangeOp::Rename}};
};
template <>
struct EnumWords<OriginKind> {
  static constexpr std::string_view name = "OriginKind";
  static constexpr std::array words{std::pair{std::string_view("device"), OriginKind::Device}, std::pair{std::string_view("peer"), OriginKind::Peer}, std::pair{std::string_view("job"), OriginKind::Job}, std::pair{std::string_view("replica"), OriginKind::Replica}, std::pair{std::string_view("local"), OriginKind::Local}, std::pair{std::string_view("access"), OriginKind::Access}};
};
template <>
struct EnumWords<TaskStateFilter> {
  static constexpr std::string_view name = "TaskStateFilter";
  static constexpr std::array words{std::pair{std::string_view("open"), TaskStateFilter::Open}, std::pair{std::string_view("done"), TaskStateFilter::Done}, std::pair{std::string_view("all"), TaskStateFilter::All}};
};
template <>
struct EnumWords<PhraseKind> {
  static constexpr std::string_view name = "PhraseKind";
  static constexpr std::array words{std::pair{std::string_view("main"), PhraseKind::Main}, std::pair{std::string_view("own"), PhraseKind::Own}};
};
template <>
struct EnumWords<ChatStepKind> {
  static constexpr std::string_view name = "ChatStepKind";
  static constexpr std::array words{std::pair{std::string_view("text"), ChatStepKind::Text}, std::pair{std::string_view("toolCall"), ChatStepKind::ToolCall}, std::pair{std::string_view("citation"), ChatStepKind::Citation}, std::pair{std::string_view("confirm"), ChatStepKind::Confirm}, std::pair{std::string_view("done"), ChatStepKind::Done}, std::pair{std::string_view("error"), ChatStepKind::Error}};
};
template <>
struct EnumWords<RunStatus> {
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array words{std::pair{std::string_view("queued"), RunStatus::Queued}, std::pair{std::string_view("running"), RunStatus::Running}, std::pair{std::string_view("ok"), RunStatus::Ok}, std::pair{std::string_view("failed"), RunStatus::Failed}, std::pair{std::string_view("over_budget"), RunStatus::OverBudget}, std::pair{std::string_view("scope_violation"), RunStatus::ScopeViolation}, std::pair{std::string_view("canceled"), RunStatus::Canceled}};
};
template <>
struct EnumWords<PendingChange> {
  static constexpr std::string_view name = "PendingChange";
  static constexpr std::array words{std::pair{std::string_view("add"), PendingChange::Add}, std::pair{std::string_view("remove"), PendingChange::Remove}};
};
template <>
struct EnumWords<NotifyKind> {
  static constexpr std::string_view name = "NotifyKind";
  static constexpr std::array words{std::pair{std::string_view("direct"), NotifyKind::Direct}, std::pair{std::string_view("mention"), NotifyKind::Mention}, std::pair{std::string_view("message"), NotifyKind::Message}};
};
template <>
struct EnumWords<VaultEventKind> {
  static constexpr std::string_view name = "VaultEventKind";
  static constexpr std::array words{std::pair{std::string_view("detached"), VaultEventKind::Detached}, std::pair{std::string_view("removed"), VaultEventKind::Removed}, std::pair{std::string_view("wipe"), VaultEventKind::Wipe}};
};
template <>
struct EnumWords<AccessEventKind> {
  static constexpr std::string_view name = "AccessEventKind";
  static constexpr std::array words{std::pair{std::string_view("revoked"), AccessEventKind::Revoked}, std::pair{std::string_view("changed"), AccessEventKind::Changed}};
};
template <>
struct EnumWords<TunnelState> {
  static constexpr std::string_view name = "TunnelState";
  static constexpr std::array words{std::pair{std::string_view("up"), TunnelState::Up}, std::pair{std::string_view("down"), TunnelState::Down}};
};
template <>
struct EnumWords<MessageChange> {
  static constexpr std::string_view name = "MessageChange";
  static constexpr std::array words{std::pair{std::string_view("new"), MessageChange::New}, std::pair{std::string_view("edit"), MessageChange::Edit}, std::pair{std::string_view("delete"), MessageChange::Delete}};
};
template <>
struct EnumWords<ConversationChange> {
  static constexpr std::string_view name = "ConversationChange";
  static constexpr std::array words{std::pair{std::string_view("created"), ConversationChange::Created}, std::pair{std::string_view("renamed"), ConversationChange::Renamed}, std::pair{std::string_view("members"), ConversationChange::Members}, std::pair{std::string_view("removed"), ConversationChange::Removed}};
};

}  // namespace tarnelo::contracts::json
