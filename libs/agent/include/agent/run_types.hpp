// The small records every part of a run refers to: who the run acts for,
// which model endpoint it uses, its budget and the facts of its vaults.
// Plain values; safe from any thread.
#pragma once

#include <contracts/ids.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnelo::agent {

using contracts::Ulid;
using contracts::VaultId;

// A person signed in on this device: the name is their folder under "Personal/".
struct UserPrincipal {
  Ulid device;
  Ulid server;
  std::string name;
  friend bool operator==(const UserPrincipal&, const UserPrincipal&) = default;
};
// A caller that acts for nobody in particular; it may not run the agent.
struct NamelessPrincipal {
  friend bool operator==(const NamelessPrincipal&, const NamelessPrincipal&) = default;
};
using Principal = std::variant<UserPrincipal, NamelessPrincipal>;

// The name the principal carries, or nullopt.
std::optional<std::string> principal_name(const Principal& principal);

// The model endpoint of a run.
struct RunEndpoint {
  enum class Kind : std::uint8_t { Device, UserServer, OwnerModel };
  Kind kind = Kind::Device;
  Ulid server{};  // the two server kinds
  std::string provider;

  static RunEndpoint device(std::string provider) { return {Kind::Device, {}, std::move(provider)}; }
  static RunEndpoint user_server(Ulid server, std::string provider) {
    return {Kind::UserServer, server, std::move(provider)};
  }
  static RunEndpoint owner_model(Ulid server, std::string provider) {
    return {Kind::OwnerModel, server, std::move(provider)};
  }
  friend bool operator==(const RunEndpoint&, const RunEndpoint&) = default;
};
// "device", "userServer", "ownerModel"
std::string_view run_endpoint_word(RunEndpoint::Kind kind);

struct RunBudget {
  std::uint64_t tokens = 400000;
  std::uint64_t seconds = 600;
  std::uint32_t turns = 20;
  friend bool operator==(const RunBudget&, const RunBudget&) = default;
};

enum class ExclusionReason : std::uint8_t { EndpointNotAllowed, Locked };
// "endpointNotAllowed", "locked"
std::string_view exclusion_reason_word(ExclusionReason reason);

struct ExcludedVault {
  VaultId vault;
  ExclusionReason reason = ExclusionReason::EndpointNotAllowed;
  friend bool operator==(const ExcludedVault&, const ExcludedVault&) = default;
};

enum class VaultRole : std::uint8_t { View, Edit, Owner };
enum class VaultVia : std::uint8_t { Owner, Member, Peer };

// One vault of a run, as the chat read it from the vault's layout and the
// user's access record; tiers and folders sorted by bytes.
struct RunVault {
  std::vector<std::string> tiers;
  std::vector<std::string> members;
  std::vector<std::string> folders;
  bool organization = false;
  VaultId vault;
  VaultRole role = VaultRole::View;
  VaultVia via = VaultVia::Member;
};

// A delegated run with patterns of its own; chat runs have none.
struct RunJob {
  std::string name;
  std::vector<std::string> read;
  std::vector<std::string> write;
  VaultId vault;
};

}  // namespace tarnelo::agent
