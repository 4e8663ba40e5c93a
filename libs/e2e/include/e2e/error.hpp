// The error of every engine operation: a kind and one text. The display form
// puts the kind's prefix before the text ("storage: database is locked").
#pragma once

#include "contracts/error.hpp"

#include <tl/expected.hpp>

#include <string>

namespace tarnelo::e2e {

enum class E2eKind { Invalid, NotMember, StaleEpoch, Transport, Conflict, Storage, Internal };

struct E2eError {
  E2eKind kind = E2eKind::Internal;
  std::string text;

  std::string display() const;
  bool operator==(const E2eError&) const = default;

  static E2eError invalid(std::string t) { return {E2eKind::Invalid, std::move(t)}; }
  static E2eError not_member(std::string t) { return {E2eKind::NotMember, std::move(t)}; }
  static E2eError stale_epoch(std::string t) { return {E2eKind::StaleEpoch, std::move(t)}; }
  static E2eError transport(std::string t) { return {E2eKind::Transport, std::move(t)}; }
  static E2eError conflict(std::string t) { return {E2eKind::Conflict, std::move(t)}; }
  static E2eError storage(std::string t) { return {E2eKind::Storage, std::move(t)}; }
  static E2eError internal(std::string t) { return {E2eKind::Internal, std::move(t)}; }
};

template <class T>
using E2eResult = tl::expected<T, E2eError>;

inline tl::unexpected<E2eError> fail(E2eError e) { return tl::unexpected(std::move(e)); }

// The command error: bad_request, forbidden (not a member), conflict, or
// internal with the display form.
contracts::ShellError to_shell_error(const E2eError& error);

}  // namespace tarnelo::e2e
