// The error of every engine operation: a kind and one text. The display form
// puts the kind's prefix before the text ("storage: database is locked").
#pragma once

#include "contracts/error.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <string>

namespace tarnelo::e2e {

enum class E2eKind { Invalid, NotMember, StaleEpoch, Transport, Conflict, Storage, Internal };

struct E2eError {
  E2eKind kind = E2eKind::Internal;
  std::string text;
  // A Transport failure of a call to the server: the call's own error (the
  // server's refusal, or that it cannot be reached), which the command
  // answers as it is.
  std::optional<contracts::ShellError> server_error;

  std::string display() const;
  bool operator==(const E2eError&) const = default;

  static E2eError invalid(std::string t) { return {E2eKind::Invalid, std::move(t), std::nullopt}; }
  static E2eError not_member(std::string t) { return {E2eKind::NotMember, std::move(t), std::nullopt}; }
  static E2eError stale_epoch(std::string t) { return {E2eKind::StaleEpoch, std::move(t), std::nullopt}; }
  static E2eError transport(std::string t) { return {E2eKind::Transport, std::move(t), std::nullopt}; }
  static E2eError from_server(contracts::ShellError e) {
    std::string t = e.message;
    return {E2eKind::Transport, std::move(t), std::move(e)};
  }
  static E2eError conflict(std::string t) { return {E2eKind::Conflict, std::move(t), std::nullopt}; }
  static E2eError storage(std::string t) { return {E2eKind::Storage, std::move(t), std::nullopt}; }
  static E2eError internal(std::string t) { return {E2eKind::Internal, std::move(t), std::nullopt}; }
};

template <class T>
using E2eResult = tl::expected<T, E2eError>;

inline tl::unexpected<E2eError> fail(E2eError e) { return tl::unexpected(std::move(e)); }

// The command error: bad_request, forbidden (not a member), conflict, a
// server call's own error, or internal with the display form.
contracts::ShellError to_shell_error(const E2eError& error);

}  // namespace tarnelo::e2e
