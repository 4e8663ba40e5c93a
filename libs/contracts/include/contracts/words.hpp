// The fixed words of the shared enumerations. Each is read from and written
// back as exactly its word (case-sensitive); the order is the members' order
// and the order in which a reader's error lists the expected words.
#pragma once

#include "base/json.hpp"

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
  for (const auto& [w, v] : base::json::EnumWords<E>::words)
    if (v == value) return w;
  return {};
}
template <class E>
std::optional<E> from_word(std::string_view word) {
  for (const auto& [w, v] : base::json::EnumWords<E>::words)
    if (w == word) return v;
  return std::nullopt;
}

}  // namespace tarnelo::contracts

namespace tarnelo::base::json {

template <>
struct EnumWords<contracts::UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array words{std::pair{std::string_view("stable"), contracts::UpdateChannel::Stable}, std::pair{std::string_view("testing"), contracts::UpdateChannel::Testing}};
};
template <>
struct EnumWords<contracts::UpdateMode> {
  static constexpr std::string_view name = "UpdateMode";
  static constexpr std::array words{std::pair{std::string_view("off"), contracts::UpdateMode::Off}, std::pair{std::string_view("ask"), contracts::UpdateMode::Ask}, std::pair{std::string_view("auto"), contracts::UpdateMode::Auto}};
};
template <>
struct EnumWords<contracts::ChangeOp> {
  static constexpr std::string_view name = "ChangeOp";
  static constexpr std::array words{std::pair{std::string_view("put"), contracts::ChangeOp::Put}, std::pair{std::string_view("delete"), contracts::ChangeOp::Delete}, std::pair{std::string_view("rename"), contracts::ChangeOp::Rename}};
};
template <>
struct EnumWords<contracts::OriginKind> {
  static constexpr std::string_view name = "OriginKind";
  static constexpr std::array words{std::pair{std::string_view("device"), contracts::OriginKind::Device}, std::pair{std::string_view("peer"), contracts::OriginKind::Peer}, std::pair{std::string_view("job"), contracts::OriginKind::Job}, std::pair{std::string_view("replica"), contracts::OriginKind::Replica}, std::pair{std::string_view("local"), contracts::OriginKind::Local}, std::pair{std::string_view("access"), contracts::OriginKind::Access}};
};
template <>
struct EnumWords<contracts::TaskStateFilter> {
  static constexpr std::string_view name = "TaskStateFilter";
  static constexpr std::array words{std::pair{std::string_view("open"), contracts::TaskStateFilter::Open}, std::pair{std::string_view("done"), contracts::TaskStateFilter::Done}, std::pair{std::string_view("all"), contracts::TaskStateFilter::All}};
};
template <>
struct EnumWords<contracts::PhraseKind> {
  static constexpr std::string_view name = "PhraseKind";
  static constexpr std::array words{std::pair{std::string_view("main"), contracts::PhraseKind::Main}, std::pair{std::string_view("own"), contracts::PhraseKind::Own}};
};
template <>
struct EnumWords<contracts::ChatStepKind> {
  static constexpr std::string_view name = "ChatStepKind";
  static constexpr std::array words{std::pair{std::string_view("text"), contracts::ChatStepKind::Text}, std::pair{std::string_view("toolCall"), contracts::ChatStepKind::ToolCall}, std::pair{std::string_view("citation"), contracts::ChatStepKind::Citation}, std::pair{std::string_view("confirm"), contracts::ChatStepKind::Confirm}, std::pair{std::string_view("done"), contracts::ChatStepKind::Done}, std::pair{std::string_view("error"), contracts::ChatStepKind::Error}};
};
template <>
struct EnumWords<contracts::RunStatus> {
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array words{std::pair{std::string_view("queued"), contracts::RunStatus::Queued}, std::pair{std::string_view("running"), contracts::RunStatus::Running}, std::pair{std::string_view("ok"), contracts::RunStatus::Ok}, std::pair{std::string_view("failed"), contracts::RunStatus::Failed}, std::pair{std::string_view("over_budget"), contracts::RunStatus::OverBudget}, std::pair{std::string_view("scope_violation"), contracts::RunStatus::ScopeViolation}, std::pair{std::string_view("canceled"), contracts::RunStatus::Canceled}};
};
template <>
struct EnumWords<contracts::PendingChange> {
  static constexpr std::string_view name = "PendingChange";
  static constexpr std::array words{std::pair{std::string_view("add"), contracts::PendingChange::Add}, std::pair{std::string_view("remove"), contracts::PendingChange::Remove}};
};
template <>
struct EnumWords<contracts::NotifyKind> {
  static constexpr std::string_view name = "NotifyKind";
  static constexpr std::array words{std::pair{std::string_view("direct"), contracts::NotifyKind::Direct}, std::pair{std::string_view("mention"), contracts::NotifyKind::Mention}, std::pair{std::string_view("message"), contracts::NotifyKind::Message}};
};
template <>
struct EnumWords<contracts::VaultEventKind> {
  static constexpr std::string_view name = "VaultEventKind";
  static constexpr std::array words{std::pair{std::string_view("detached"), contracts::VaultEventKind::Detached}, std::pair{std::string_view("removed"), contracts::VaultEventKind::Removed}, std::pair{std::string_view("wipe"), contracts::VaultEventKind::Wipe}};
};
template <>
struct EnumWords<contracts::AccessEventKind> {
  static constexpr std::string_view name = "AccessEventKind";
  static constexpr std::array words{std::pair{std::string_view("revoked"), contracts::AccessEventKind::Revoked}, std::pair{std::string_view("changed"), contracts::AccessEventKind::Changed}};
};
template <>
struct EnumWords<contracts::TunnelState> {
  static constexpr std::string_view name = "TunnelState";
  static constexpr std::array words{std::pair{std::string_view("up"), contracts::TunnelState::Up}, std::pair{std::string_view("down"), contracts::TunnelState::Down}};
};
template <>
struct EnumWords<contracts::MessageChange> {
  static constexpr std::string_view name = "MessageChange";
  static constexpr std::array words{std::pair{std::string_view("new"), contracts::MessageChange::New}, std::pair{std::string_view("edit"), contracts::MessageChange::Edit}, std::pair{std::string_view("delete"), contracts::MessageChange::Delete}};
};
template <>
struct EnumWords<contracts::ConversationChange> {
  static constexpr std::string_view name = "ConversationChange";
  static constexpr std::array words{std::pair{std::string_view("created"), contracts::ConversationChange::Created}, std::pair{std::string_view("renamed"), contracts::ConversationChange::Renamed}, std::pair{std::string_view("members"), contracts::ConversationChange::Members}, std::pair{std::string_view("removed"), contracts::ConversationChange::Removed}};
};

}  // namespace tarnelo::base::json
