// SyncError: the one error value of the sync client. Every fallible operation
// of the client (state database, server interface, transfers, the cycle)
// answers its result or a SyncError; callers pass it on unchanged and turn it
// into a ShellError only where a command ends.
//
// Each kind has one fixed text form (sync_error_text), which is what logs and
// the copy's last-error text carry:
//
//   LocalStore     "local store: " + the store error's text
//   LocalState     "local state: " + text        (every sync.db failure)
//   Offline        "offline: " + text
//   Server         "server answered 409 conflict: stale"  /  "… 500 (no error code): HTTP 500"
//   Unauthorized   "unauthorized: " + text
//   InvalidPath    "invalid path: " + the rule's text
//   Io             "io: " + the system error's text
//   Wiped          "wiped"
//   FolderMissing  "folder missing: " + reason
//   Refused        "refused: " + text
//
// A plain value: copying copies every text.
#pragma once

#include "contracts/error.hpp"
#include "contracts/store.hpp"
#include "contracts/vault_path.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnelo::syncclient {

struct SyncError {
  struct LocalStore { contracts::StoreError error; };
  struct LocalState { std::string text; };
  struct Offline { std::string text; };
  struct Server {
    std::uint16_t status = 0;
    std::optional<contracts::ErrorCode> code;
    std::string message;
  };
  struct Unauthorized { std::string text; };
  struct InvalidPath { contracts::PathError error; };
  struct Io { base::IoError error; };
  struct Wiped {};
  struct FolderMissing { std::string reason; };
  struct Refused { std::string text; };

  using Kind = std::variant<LocalStore, LocalState, Offline, Server, Unauthorized, InvalidPath, Io, Wiped,
                            FolderMissing, Refused>;
  Kind kind;

  static SyncError local_store(contracts::StoreError e) { return {LocalStore{std::move(e)}}; }
  static SyncError local_state(std::string text) { return {LocalState{std::move(text)}}; }
  static SyncError offline(std::string text) { return {Offline{std::move(text)}}; }
  static SyncError invalid_path(contracts::PathError e) { return {InvalidPath{std::move(e)}}; }
  static SyncError io(base::IoError e) { return {Io{std::move(e)}}; }
  static SyncError refused(std::string text) { return {Refused{std::move(text)}}; }

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind); }
};

// The fixed text form above.
std::string sync_error_text(const SyncError& error);

template <class T>
using SyncResult = tl::expected<T, SyncError>;

}  // namespace tarnelo::syncclient
